#pragma once

// A raw HTTP/1.1 client for abuse tests over loopback: it sends exactly the bytes it is given,
// reads answers framed by Content-Length, and tells an orderly close or a reset apart from a
// time-out. Every wait has a time-out; nothing throws.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace abuse {

/// One answer of the server, as read off the wire.
struct HttpAnswer {
  /// The status code of the status line, 0 when the status line was unreadable.
  int status = 0;
  /// The status line and the fields, up to and without the blank line.
  std::string head;
  /// The body, framed by Content-Length (empty without one).
  std::string body;

  /// The value of the first field `name` (letter case ignored), or none.
  std::optional<std::string> Field(std::string_view name) const;
  /// Whether the answer says "Connection: close".
  bool SaysClose() const;
};

/// Takes one whole answer off the front of `bytes` and returns it; none while `bytes` holds no
/// complete answer yet.
std::optional<HttpAnswer> TakeAnswer(std::string& bytes);

/// One client connection to 127.0.0.1. Movable, so that thousands fit in a vector.
class RawClient {
 public:
  using Timeout = std::chrono::milliseconds;

  /// Connects to 127.0.0.1:`port` with TCP_NODELAY; check Connected().
  explicit RawClient(unsigned short port);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Whether the connection was set up (and not closed by this side since).
  bool Connected() const { return fd_ >= 0; }

  /// Sends all of `bytes`; false when the peer has gone or `timeout` passed first.
  bool Send(std::string_view bytes, Timeout timeout = Timeout(10'000));
  /// Sends `bytes` one byte per write, pausing `pause` after each, so that the server reads
  /// them in as many pieces as the system allows.
  bool SendByteByByte(std::string_view bytes, std::chrono::microseconds pause);

  /// Reads the next whole answer; none when the connection ends or `timeout` passes first.
  std::optional<HttpAnswer> ReadAnswer(Timeout timeout = Timeout(10'000));
  /// Reads until the peer ends the connection, keeping the bytes in Pending(); true when it did
  /// (orderly close or reset) within `timeout`, false when it was still open then.
  bool WaitForClose(Timeout timeout = Timeout(10'000));
  /// The bytes read so far that no answer has taken yet.
  const std::string& Pending() const { return pending_; }

  /// Ends the connection with an orderly close (FIN).
  void Close();
  /// Ends the connection with a reset (RST), as a client that crashes or times out might.
  void Reset();

 private:
  enum class ReadResult { kData, kClosed, kTimedOut };
  // Appends what arrives before `deadline` to pending_.
  ReadResult ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace abuse
