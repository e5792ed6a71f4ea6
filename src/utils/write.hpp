#pragma once

#include <string_view>

namespace utils {

/// Writes all of `data` to the file descriptor `fd`, going on after short writes and
/// interruptions by signals. False when a write fails (errno tells why) or writes nothing.
bool WriteAll(int fd, std::string_view data);

}  // namespace utils
