#include "web/recovery.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The names of the return addresses in the reports' call stacks, as backtrace_symbols gives
// them, each looked up once. backtrace_symbols walks the whole dynamic symbol table of each
// address's object, under the dynamic loader's lock: a report of 64 frames took a third of a
// millisecond so in the fuzz build, and a failure that repeats shows the same frames again.
class FrameNames {
 public:
  /// One line per frame: a tab, its name, a line break; "?" for a frame that has none.
  std::string Describe(std::span<void* const> frames) {
    const std::lock_guard lock(mutex_);
    Learn(frames);
    std::string text;
    for (void* frame : frames) {
      const auto name = names_.find(frame);
      text += '\t';
      text += name == names_.end() ? std::string_view("?") : std::string_view(name->second);
      text += '\n';
    }
    return text;
  }

 private:
  static constexpr std::size_t kMaxNames = 4096;

  // Names the frames not known yet, in one call. Past the bound every name is forgotten first.
  void Learn(std::span<void* const> frames) {
    if (names_.size() + frames.size() > kMaxNames) names_.clear();
    std::vector<void*> unknown;
    for (void* frame : frames) {
      if (!names_.contains(frame)) unknown.push_back(frame);
    }
    if (unknown.empty()) return;
    const std::unique_ptr<char*, decltype(&std::free)> symbols(
        backtrace_symbols(unknown.data(), static_cast<int>(unknown.size())), &std::free);
    if (!symbols) return;
    for (std::size_t i = 0; i < unknown.size(); ++i) names_.emplace(unknown[i], symbols.get()[i]);
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::string> names_;
};

std::string CallStack(FrameNames& names) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  return names.Describe(std::span(frames, static_cast<std::size_t>(count)));
}

void Report(const RecoveryOptions& options, FrameNames& names, const Context& context,
            std::string_view what) {
  std::string report = "[Recovery] " + std::string(utils::LocalStamp(options.wall_clock()).View()) +
                       " failure recovered in a request handler:\n" +
                       RequestHeadForReport(context.Req()) + "\n" + CurrentExceptionType() + ": " +
                       std::string(what) + "\n" + CallStack(names);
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
  // The handler is shared by every I/O thread, and so are the names it has looked up.
  auto names = std::make_shared<FrameNames>();
  return [options = std::move(options), names = std::move(names)](Context& context) {
    try {
      context.Next();
      return;
    } catch (const std::exception& failure) {
      Report(options, *names, context, failure.what());
    } catch (...) {
      Report(options, *names, context, "(not a std::exception)");
    }
    context.Abort();
    if (!context.Written()) context.AbortWithStatus(500);
  };
}

}  // namespace web
