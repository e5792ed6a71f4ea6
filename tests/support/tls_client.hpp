#pragma once

// A TLS client for tests over loopback, on OpenSSL: it checks the server against a test
// authority, sends each Send() as one write (one record up to 16 KiB), and reads answers
// framed by Content-Length. Every wait is bounded; nothing throws after the connection.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace support {

/// A session to resume, as a client keeps it.
using TlsSession = std::shared_ptr<SSL_SESSION>;

struct TlsClientOptions {
  std::string ca_file;
  /// TLS1_2_VERSION or TLS1_3_VERSION; 0 lets the client choose.
  int version = 0;
  /// Resumes this session when the server accepts its ticket.
  TlsSession resume;
};

class TlsClient {
 public:
  using Timeout = std::chrono::milliseconds;

  /// Connects to 127.0.0.1:`port` and shakes hands; check Ready().
  TlsClient(unsigned short port, const TlsClientOptions& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// Whether the handshake succeeded (with the certificate checked).
  bool Ready() const { return ready_; }
  /// Whether the handshake resumed the session it was given.
  bool Resumed() const;
  /// The server certificate's serial number, in hexadecimal.
  std::string Serial() const;
  /// The session to resume with later (after an answer, so that TLS 1.3's ticket has come).
  TlsSession Session() const;

  /// Writes `bytes` in one SSL_write; false when it failed.
  bool Send(std::string_view bytes);
  /// The next whole answer (head only without a Content-Length); what came when the
  /// connection ended or `timeout` passed first.
  std::string ReceiveAnswer(Timeout timeout = Timeout(10'000));
  /// Whether the server ended the connection within `timeout`.
  bool WaitForClose(Timeout timeout = Timeout(10'000));
  /// What came until the server ended the connection (or `timeout` passed).
  std::string ReceiveAll(Timeout timeout = Timeout(10'000));
  /// Writes `bytes` to the socket as they are, past TLS: a corrupted record, say.
  bool SendRaw(std::string_view bytes);
  /// Sends close_notify, keeping the socket open to read the server's answer.
  void SendCloseNotify();
  /// Whether the server's close_notify has come (read by ReceiveAll or WaitForClose).
  bool GotCloseNotify() const { return got_close_notify_; }
  /// Closes the socket without close_notify, as a client that crashes does.
  void Abandon();
  /// Closes the socket with a reset (SO_LINGER 0), as a client whose host drops it does.
  void Reset();

 private:
  // Appends what arrives before `deadline` to pending_; false on close, error or time-out.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  bool got_close_notify_ = false;
  std::string pending_;
};

/// A real ClientHello's bytes, as OpenSSL's client sends it first.
std::string ClientHelloBytes();

}  // namespace support
