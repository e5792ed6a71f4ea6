#pragma once

// The open-file limit. Every connection the service holds is a descriptor, so this limit is
// also its only ceiling on connections.

#include <sys/resource.h>

#include "utils/result.hpp"

namespace utils {

/// The most open files the service asks for at start: each idle connection costs memory too,
/// and 65,536 of them already take about 100 MiB.
inline constexpr rlim_t kOpenFileCeiling = 65536;

/// The soft limit to run with, given the inherited `soft` and `hard` limits: the hard limit,
/// but no more than `ceiling`; a soft limit already above that is kept (never lowered).
rlim_t OpenFileTarget(rlim_t soft, rlim_t hard, rlim_t ceiling = kOpenFileCeiling);

/// Raises the process's soft RLIMIT_NOFILE to OpenFileTarget of its current limits, so that the
/// hard limit (systemd's LimitNOFILE=, `ulimit -Hn`) is what counts rather than a shell's 1024.
/// Changes nothing when the soft limit is already there. On failure the limits stay as they
/// were, and the error text says what was tried.
Status RaiseOpenFileLimit();

}  // namespace utils
