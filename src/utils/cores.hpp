#pragma once

namespace utils {

/// The number of cores this process may run on: its CPU affinity (as `taskset` or a container's
/// cpuset sets it), not the machine's count; at least 1.
unsigned UsableCores();

}  // namespace utils
