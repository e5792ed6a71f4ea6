#include "utils/stamp.hpp"

#include <cstdio>
#include <ctime>

namespace utils {

std::string_view LocalStamp(std::chrono::system_clock::time_point when) {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cached_second) {
    std::tm local{};
    localtime_r(&second, &local);
    std::snprintf(text, sizeof text, "%04d/%02d/%02d - %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached_second = second;
  }
  return text;
}

}  // namespace utils
