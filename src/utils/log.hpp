#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace utils {

/// Writes `text` and a line break to standard error in one write, with no prefix.
void LogLine(std::string_view text);

/// The logger's line form: the operands joined with one blank, then a line break.
template <class... Args>
void Logln(const Args&... args) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << args, first = false), ...);
  LogLine(line.str());
}

/// The fatal path: `text` and a line break on standard error, then exit status 1 at once,
/// without any further clean-up.
[[noreturn]] void Fatal(std::string_view text);

/// Writes `text` to standard output in one unbuffered write, whole.
void WriteStdout(std::string_view text);

}  // namespace utils
