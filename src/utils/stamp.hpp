#pragma once

#include <chrono>
#include <string_view>

namespace utils {

/// `when` in the local time zone as "YYYY/MM/DD - hh:mm:ss" (four-digit year, two-digit fields,
/// 24-hour clock), as the access log and the failure reports write it. The text stays valid
/// until the next call on the same thread: each thread keeps the last second it formatted,
/// since localtime_r takes a lock inside the C library.
std::string_view LocalStamp(std::chrono::system_clock::time_point when);

}  // namespace utils
