#include "utils/limits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace utils {

rlim_t OpenFileTarget(rlim_t soft, rlim_t hard, rlim_t ceiling) {
  // RLIM_INFINITY is the largest rlim_t, so min and max treat it as "unlimited" as they should.
  return std::max(soft, std::min(hard, ceiling));
}

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error{std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno)};
  }
  rlim_t target = OpenFileTarget(limit.rlim_cur, limit.rlim_max);
  if (target == limit.rlim_cur) return std::nullopt;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error{"cannot raise the open-file limit from " + std::to_string(before) + " to " +
                 std::to_string(target) + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

}  // namespace utils
