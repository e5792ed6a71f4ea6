#pragma once

// A raw HTTP client for tests over loopback: bytes in, bytes out, every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace webtest {

/// One client connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the test server");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Reads until `size` bytes have come, the peer closes or `timeout` passes.
  std::string Receive(std::size_t size,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < size && ReadSome(got, deadline)) {
    }
    return got;
  }

  /// Reads until the peer closes (or `timeout` passes); `closed` tells which.
  std::string ReceiveAll(bool* closed = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadSome(got, deadline)) {
    }
    if (closed) *closed = closed_;
    return got;
  }

  /// Reads one whole answer framed by its Content-Length (head only when it has none, or with
  /// `head_only`, for an answer to HEAD).
  std::string ReceiveAnswer(bool head_only = false,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t total =
            head_end + 4 + (head_only ? 0 : ContentLength(pending_.substr(0, head_end)));
        if (pending_.size() >= total) {
          std::string answer = pending_.substr(0, total);
          pending_.erase(0, total);
          return answer;
        }
      }
      if (!ReadSome(pending_, deadline)) {
        std::string rest;
        rest.swap(pending_);
        return rest;
      }
    }
  }

  bool Closed() const { return closed_; }

 private:
  static std::size_t ContentLength(const std::string& head) {
    static constexpr std::string_view kField = "\r\nContent-Length: ";
    std::size_t at = head.find(kField);
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + kField.size()));
  }

  // Appends what arrives before `deadline`; false on close, error or time-out.
  bool ReadSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool closed_ = false;
  std::string pending_;
};

/// `answer` with the value of every Date header replaced by "DATE", for exact comparison.
inline std::string MaskDate(std::string answer) {
  static constexpr std::string_view kField = "\r\nDate: ";
  for (std::size_t at = answer.find(kField); at != std::string::npos;
       at = answer.find(kField, at + kField.size())) {
    std::size_t value = at + kField.size();
    std::size_t end = answer.find("\r\n", value);
    if (end == std::string::npos) break;
    answer.replace(value, end - value, "DATE");
  }
  return answer;
}

}  // namespace webtest
