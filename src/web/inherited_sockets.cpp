#include "web/inherited_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/text.hpp"

namespace web {
namespace {

constexpr const char* kPidVariable = "LISTEN_PID";
constexpr const char* kCountVariable = "LISTEN_FDS";
constexpr const char* kNamesVariable = "LISTEN_FDNAMES";

std::string Describe(int fd, std::string_view part) {
  return "inherited descriptor " + std::to_string(fd) + " (" + std::string(part) + ")";
}

// The socket option `option` of `fd`, or nothing when it cannot be read.
std::optional<int> SocketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return std::nullopt;
  return value;
}

// What kind of file `fd` is, when it is no socket.
std::string FileKind(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return "not an open descriptor";
  if (S_ISFIFO(status.st_mode)) return "a pipe";
  if (S_ISREG(status.st_mode)) return "a regular file";
  if (S_ISCHR(status.st_mode)) return "a character device";
  return "not a socket";
}

std::vector<std::string> SplitNames(const char* names) {
  std::vector<std::string> split;
  if (names == nullptr) return split;
  std::string_view rest = names;
  for (;;) {
    std::size_t colon = rest.find(':');
    split.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return split;
    rest.remove_prefix(colon + 1);
  }
}

// The descriptor count the variables pass to this process; 0 when they are meant for another.
utils::Result<int> PassedCount(const char* pid, const char* count) {
  if (pid == nullptr || count == nullptr) return 0;
  std::optional<pid_t> owner = utils::ParseNumber<pid_t>(pid);
  if (!owner || *owner != getpid()) return 0;
  std::optional<int> passed = utils::ParseNumber<int>(count);
  if (!passed || *passed < 0) {
    return utils::Error{std::string(kCountVariable) + "=" + count + ": not a descriptor count"};
  }
  return *passed;
}

}  // namespace

utils::Result<InheritedSockets> AssignInheritedSockets(int count,
                                                       const std::vector<std::string>& names) {
  if (count > 2) {
    return utils::Error{std::to_string(count) +
                        " inherited sockets: cardbot takes two at most (service, monitor)"};
  }
  InheritedSockets sockets;
  std::vector<int> unnamed;
  for (int i = 0; i < count; ++i) {
    const int fd = kFirstInheritedFd + i;
    const std::string name = i < static_cast<int>(names.size()) ? names[i] : "";
    std::optional<int>* part = name == "service"   ? &sockets.service
                               : name == "monitor" ? &sockets.monitor
                                                   : nullptr;
    if (part == nullptr) {
      unnamed.push_back(fd);
      continue;
    }
    if (*part) return utils::Error{"two inherited sockets are named " + name};
    *part = fd;
  }
  for (int fd : unnamed) (sockets.service ? sockets.monitor : sockets.service) = fd;
  return sockets;
}

std::optional<std::string> NotAListeningTcpSocket(int fd) {
  std::optional<int> type = SocketOption(fd, SO_TYPE);
  if (!type) return FileKind(fd);
  std::optional<int> domain = SocketOption(fd, SO_DOMAIN);
  if (domain != AF_INET && domain != AF_INET6) return "not an IP socket";
  if (*type == SOCK_DGRAM) return "a UDP socket";
  if (*type != SOCK_STREAM || SocketOption(fd, SO_PROTOCOL) != IPPROTO_TCP) {
    return "not a TCP socket";
  }
  if (SocketOption(fd, SO_ACCEPTCONN) != 1) return "a TCP socket that does not listen";
  return std::nullopt;
}

utils::Result<InheritedSockets> TakeInheritedSockets() {
  const char* pid = std::getenv(kPidVariable);
  const char* count_text = std::getenv(kCountVariable);
  const std::vector<std::string> names = SplitNames(std::getenv(kNamesVariable));
  utils::Result<int> count = PassedCount(pid, count_text);
  // Whatever they said, no child of this process is to take them for its own.
  for (const char* variable : {kPidVariable, kCountVariable, kNamesVariable}) unsetenv(variable);
  if (!count) return count.error();
  utils::Result<InheritedSockets> sockets = AssignInheritedSockets(*count, names);
  if (!sockets) return sockets;
  for (auto [fd, part] : {std::pair{sockets->service, "service"}, {sockets->monitor, "monitor"}}) {
    if (!fd) continue;
    if (std::optional<std::string> wrong = NotAListeningTcpSocket(*fd)) {
      return utils::Error{Describe(*fd, part) + " is not a listening TCP socket: " + *wrong};
    }
    fcntl(*fd, F_SETFD, FD_CLOEXEC);
  }
  return sockets;
}

std::optional<std::string> UnboundPortWarning(std::string_view key, std::int64_t configured,
                                              unsigned short actual) {
  if (configured == 0 || configured == actual) return std::nullopt;
  return "warning: " + std::string(key) + " " + std::to_string(configured) +
         " is not bound: the service manager passed a socket on port " + std::to_string(actual);
}

}  // namespace web
