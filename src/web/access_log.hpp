#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

/// `duration` as Go's time.Duration writes it: "0s", "850ns", "1.5µs", "1.234567ms", "2.5s",
/// "1m30.5s", "2h0m0s" (the largest unit below a minute that keeps the value at least 1, no
/// trailing zeros; hours and minutes in front from one minute up).
std::string FormatDuration(std::chrono::nanoseconds duration);

/// What one access-log line tells.
struct AccessLogEntry {
  std::chrono::system_clock::time_point finished;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client;
  std::string_view method;
  std::string_view path;
  std::string_view raw_query;
};

/// One access-log line, with its line break:
/// "[CARDBOT] 2006/01/02 - 15:04:05 | 200 |   1.234567ms |       127.0.0.1 | GET       /?x=1".
/// With `colour`, the status block and the method block get the background of their class.
/// Control characters of the path are written as %XX, so that a path cannot forge a line.
std::string FormatAccessLine(const AccessLogEntry& entry, bool colour);
/// Writes that line into `line`, replacing what it held (and keeping its storage).
void FormatAccessLine(const AccessLogEntry& entry, bool colour, std::string& line);

/// Where an access log writes and how it tells the time; the defaults serve production.
struct AccessLogOptions {
  /// Takes each whole line; the default is utils::WriteStdout: standard output, the line never
  /// split, gathered with the other lines of its I/O thread until that thread has run the work
  /// that was ready.
  std::function<void(std::string_view)> sink;
  /// The local date and time of a finished request.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  /// The clock the request's duration is measured by.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
  bool colour = false;
};

/// Whether standard output is a terminal and TERM is not "dumb".
bool StdoutWantsColour();

/// The access-log middleware with the default options; colours decided now, once.
Handler AccessLog();
/// The access-log middleware: runs the rest of the chain, then writes one line about it once the
/// answer is known; for an answer that comes later (Context::Defer), when it is given, with the
/// latency up to then. None when its connection ends first.
Handler AccessLog(AccessLogOptions options);

}  // namespace web
