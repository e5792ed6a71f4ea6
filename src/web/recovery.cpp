#include "web/recovery.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "utils/log.hpp"
#include "utils/stamp.hpp"
#include "web/headers.hpp"

namespace web {
namespace {

// The name of the exception being handled, demangled when possible.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

std::string CallStack() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "\t";
    text += symbols ? symbols.get()[i] : "?";
    text += "\n";
  }
  return text;
}

void Report(const RecoveryOptions& options, const Context& context, std::string_view what) {
  std::string report = "[Recovery] " + std::string(utils::LocalStamp(options.wall_clock()).View()) +
                       " failure recovered in a request handler:\n" +
                       RequestHeadForReport(context.Req()) + "\n" + CurrentExceptionType() + ": " +
                       std::string(what) + "\n" + CallStack();
  options.sink(report);
}

}  // namespace

std::string RequestHeadForReport(const Request& request) {
  std::string head;
  head += request.method;
  head += ' ';
  head += request.target;
  head += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const Header& header : request.headers) {
    head += header.name;
    head += ": ";
    head += EqualsIgnoreCase(header.name, "Authorization") ? std::string_view("*") : header.value;
    head += "\r\n";
  }
  return head;
}

Handler Recovery() { return Recovery(RecoveryOptions{}); }

Handler Recovery(RecoveryOptions options) {
  if (!options.sink) options.sink = utils::LogLine;
  if (!options.wall_clock) options.wall_clock = [] { return std::chrono::system_clock::now(); };
  return [options = std::move(options)](Context& context) {
    try {
      context.Next();
      return;
    } catch (const std::exception& failure) {
      Report(options, context, failure.what());
    } catch (...) {
      Report(options, context, "(not a std::exception)");
    }
    context.Abort();
    if (!context.Written()) context.AbortWithStatus(500);
  };
}

}  // namespace web
