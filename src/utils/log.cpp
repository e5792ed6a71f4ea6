#include "utils/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "utils/write.hpp"

namespace utils {

void LogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write(2) per message keeps lines from concurrent writers whole.
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  LogLine(text);
  std::_Exit(1);
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace utils
