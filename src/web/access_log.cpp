#include "web/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "utils/log.hpp"
#include "utils/stamp.hpp"
#include "web/io_thread.hpp"

namespace web {
namespace {

constexpr std::string_view kReset = "\033[0m";

// The storage an I/O thread formats its access-log lines in, one after the other.
struct AccessLineBuffer {
  std::string text;
};

// Go's fmtFrac: the fraction of value / 10^digits without trailing zeros, written backwards;
// returns the integer part.
std::uint64_t AppendFractionReversed(std::string& reversed, std::uint64_t value, int digits) {
  bool any = false;
  for (int i = 0; i < digits; ++i) {
    char digit = static_cast<char>('0' + value % 10);
    any = any || digit != '0';
    if (any) reversed += digit;
    value /= 10;
  }
  if (any) reversed += '.';
  return value;
}

void AppendIntegerReversed(std::string& reversed, std::uint64_t value) {
  do {
    reversed += static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

// Columns that `text` takes: its code points, as Go's fmt counts them for padding.
std::size_t Columns(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void AppendPadded(std::string& out, std::string_view text, std::size_t width, bool right) {
  const std::size_t padding = width > Columns(text) ? width - Columns(text) : 0;
  if (right) out.append(padding, ' ');
  out += text;
  if (!right) out.append(padding, ' ');
}

// Bytes below 0x20 and DEL as %XX: a decoded path may hold a line break.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kColours[] = {
      {"GET", "\033[97;44m"},    {"POST", "\033[97;46m"},  {"PUT", "\033[90;43m"},
      {"DELETE", "\033[97;41m"}, {"PATCH", "\033[97;42m"}, {"HEAD", "\033[97;45m"},
      {"OPTIONS", "\033[90;47m"}};
  for (const auto& [name, colour] : kColours) {
    if (name == method) return colour;
  }
  return {};
}

// Writes the line of `request`, answered `status` by now, begun at `start`, served by `thread`
// (none off an I/O thread).
void WriteAccessLine(const AccessLogOptions& options, const Request& request, IoThread* thread,
                     std::chrono::steady_clock::time_point start, int status) {
  auto latency = options.monotonic_clock() - start;
  std::string client = ClientIP(request);
  AccessLogEntry entry{
      .finished = options.wall_clock(),
      .status = status,
      .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
      .client = client,
      .method = request.method,
      .path = request.path,
      .raw_query = request.raw_query,
  };
  // Formatted into storage the I/O thread keeps (off one, a line of its own).
  std::string own_line;
  std::string& line = thread != nullptr ? thread->Local<AccessLineBuffer>().text : own_line;
  FormatAccessLine(entry, options.colour, line);
  options.sink(line);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t value =
      count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string reversed;
  if (value == 0) return "0s";
  if (value < 1'000'000'000) {
    // Below a second: one unit, with the fraction it needs.
    int digits = 0;
    if (value < 1'000) {
      reversed = "sn";
    } else if (value < 1'000'000) {
      reversed = "s\xB5\xC2";  // "µs" backwards, byte by byte
      digits = 3;
    } else {
      reversed = "sm";
      digits = 6;
    }
    AppendIntegerReversed(reversed, AppendFractionReversed(reversed, value, digits));
  } else {
    reversed = "s";
    std::uint64_t seconds = AppendFractionReversed(reversed, value, 9);
    AppendIntegerReversed(reversed, seconds % 60);
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      reversed += 'm';
      AppendIntegerReversed(reversed, minutes % 60);
      if (minutes / 60 > 0) {
        reversed += 'h';
        AppendIntegerReversed(reversed, minutes / 60);
      }
    }
  }
  if (count < 0) reversed += '-';
  return {reversed.rbegin(), reversed.rend()};
}

std::string FormatAccessLine(const AccessLogEntry& entry, bool colour) {
  std::string line;
  line.reserve(96 + entry.path.size() + entry.raw_query.size());
  FormatAccessLine(entry, colour, line);
  return line;
}

void FormatAccessLine(const AccessLogEntry& entry, bool colour, std::string& line) {
  std::string_view status_colour = colour ? StatusColour(entry.status) : "";
  std::string_view method_colour = colour ? MethodColour(entry.method) : "";
  char digits[12];
  const std::string_view status(
      digits, std::to_chars(digits, digits + sizeof digits, entry.status).ptr - digits);
  line.clear();
  line += "[CARDBOT] ";
  line += utils::LocalStamp(entry.finished).View();
  line += " |";
  line += status_colour;
  line += ' ';
  AppendPadded(line, status, 3, true);  // as printf's "%3d"
  line += ' ';
  if (!status_colour.empty()) line += kReset;
  line += "| ";
  AppendPadded(line, FormatDuration(entry.latency), 13, true);
  line += " | ";
  AppendPadded(line, entry.client, 15, true);
  line += " |";
  line += method_colour;
  line += ' ';
  AppendPadded(line, entry.method, 7, false);
  line += ' ';
  if (!method_colour.empty()) line += kReset;
  line += ' ';
  AppendEscaped(line, entry.path);
  if (!entry.raw_query.empty()) {
    line += '?';
    line += entry.raw_query;
  }
  line += '\n';
}

bool StdoutWantsColour() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

Handler AccessLog() {
  AccessLogOptions options;
  options.colour = StdoutWantsColour();
  return AccessLog(std::move(options));
}

Handler AccessLog(AccessLogOptions options) {
  if (!options.sink) options.sink = utils::WriteStdout;
  // The line's time stamp is to the second: the clock as of its last tick does.
  if (!options.wall_clock) options.wall_clock = utils::CoarseWallNow;
  if (!options.monotonic_clock) {
    options.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
  }
  return [options = std::move(options)](Context& context) {
    const auto start = options.monotonic_clock();
    context.Next();
    // Once the answer is known: now, or, for one that comes later, when it is given.
    context.AfterAnswer([&options, &request = context.Req(), thread = context.Thread(),
                         start](const Response& answer) {
      WriteAccessLine(options, request, thread, start, answer.status);
    });
  };
}

}  // namespace web
