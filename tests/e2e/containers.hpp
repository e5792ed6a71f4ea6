#pragma once

// What the tests that run containers share: podman's command lines for this project's hosts,
// and a request that waits for a service inside to come up.

#include <string>
#include <vector>

namespace e2e {

/// The arguments of one podman command, `args`, after the options this kind of host needs:
/// runc with cgroupfs where the cgroups are not v2 only (crun refuses a hybrid hierarchy).
std::vector<std::string> Podman(std::vector<std::string> args);

/// `podman run` with `args`, under file and process limits that any host may set (podman's
/// defaults are higher than what a host without CAP_SYS_RESOURCE may give).
std::vector<std::string> PodmanRun(std::vector<std::string> args);

/// The answer to GET `path` on 127.0.0.1:`port`, as "STATUS BODY", or "no answer"; retried for
/// up to 20 s.
std::string GetUntilAnswered(int port, const std::string& path);

}  // namespace e2e
