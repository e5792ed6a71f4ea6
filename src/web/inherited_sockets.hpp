#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

// Listening sockets that a service manager opened and passed to the process (systemd's socket
// activation), so that the socket, and the connections waiting in its queue, outlive a
// restart of the service.
namespace web {

/// The passed descriptors, by what listens on them.
struct InheritedSockets {
  std::optional<int> service;  // the HTTP service's port
  std::optional<int> monitor;  // the monitoring listener's port
};

/// The first descriptor a service manager passes; the others follow it.
inline constexpr int kFirstInheritedFd = 3;

/// Which descriptor plays which part, for `count` descriptors from kFirstInheritedFd on and
/// their names (LISTEN_FDNAMES split at ':'; fewer names than descriptors leaves the rest
/// unnamed). "service" and "monitor" take their part; every other descriptor, in order, takes
/// the part still free, the service's first. Two for one part, or more than two in all, is an
/// error.
utils::Result<InheritedSockets> AssignInheritedSockets(int count,
                                                       const std::vector<std::string>& names);

/// Takes the sockets that the service manager passed to this process: reads LISTEN_PID,
/// LISTEN_FDS and LISTEN_FDNAMES and unsets them whatever they say, so that no child takes them
/// for its own. Nothing when they are absent or meant for another process (LISTEN_PID not this
/// one's). Each descriptor taken must be a listening TCP socket, else the error names it and
/// says what it is instead; it is marked close-on-exec.
utils::Result<InheritedSockets> TakeInheritedSockets();

/// Why descriptor `fd` cannot serve as a listening socket ("a pipe", "a UDP socket", ...), or
/// nothing when it is a listening TCP socket.
std::optional<std::string> NotAListeningTcpSocket(int fd);

/// The warning line for a configured port (`key`) that is not bound since the socket passed in
/// listens on `actual`; nothing when `configured` is 0 or the same port.
std::optional<std::string> UnboundPortWarning(std::string_view key, std::int64_t configured,
                                              unsigned short actual);

}  // namespace web
