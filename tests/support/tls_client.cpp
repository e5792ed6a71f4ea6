/*
 * A blocking TLS connection over loopback whose bytes in flow through one path: ReadSome decrypts
 * what has come and appends it to pending_, from which the receiving methods cut or take their
 * results. The constructor connects and completes the handshake, and ready_ records the outcome,
 * which gates encrypted writes and reads as well as the shutdown. Bytes left over from one answer
 * stay in pending_ for the next call. OpenSSL's error queue belongs to the thread, so it is
 * emptied around calls whose result is classified by it.
 */
#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace support {
namespace {

int ConnectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The receive time-out of `fd`, so that a blocking SSL_read waits at most `left`.
void SetReceiveTimeout(int fd, std::chrono::milliseconds left) {
  timeval wait{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  wait.tv_sec = left.count() / 1000;
  wait.tv_usec = (left.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

std::size_t ContentLength(const std::string& head) {
  // The leading line break keeps the name from matching inside another field's name; the match is
  // case-sensitive, and without one the length is 0.
  static constexpr std::string_view kField = "\r\nContent-Length: ";
  std::size_t at = head.find(kField);
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + kField.size()));
}

}  // namespace

TlsClient::TlsClient(unsigned short port, const TlsClientOptions& options)
    : fd_(ConnectLoopback(port)), context_(SSL_CTX_new(TLS_client_method())) {
  SSL_CTX_load_verify_locations(context_, options.ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (options.version != 0) {
    // Equal bounds pin the handshake to this single version.
    SSL_CTX_set_min_proto_version(context_, options.version);
    SSL_CTX_set_max_proto_version(context_, options.version);
  }
  ssl_ = SSL_new(context_);
  // Checked during the handshake: a certificate that does not cover this address makes SSL_connect
  // fail, and ready_ stays false.
  SSL_set1_host(ssl_, "127.0.0.1");
  if (options.resume) SSL_set_session(ssl_, options.resume.get());
  SetReceiveTimeout(fd_, std::chrono::seconds(10));
  ERR_clear_error();
  ready_ = fd_ >= 0 && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  ERR_clear_error();
}

TlsClient::~TlsClient() {
  // A session that ends without close_notify cannot be resumed.
  if (ready_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::Resumed() const { return SSL_session_reused(ssl_) == 1; }

std::string TlsClient::Serial() const {
  // This call returns a reference of our own, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(number);
  std::string serial = hex;
  OPENSSL_free(hex);
  BN_free(number);
  X509_free(cert);
  return serial;
}

// The shared pointer owns its own reference, so the session outlives this client.
TlsSession TlsClient::Session() const { return TlsSession(SSL_get1_session(ssl_), SSL_SESSION_free); }

bool TlsClient::Send(std::string_view bytes) {
  return ready_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
}

bool TlsClient::ReadSome(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!ready_ || left.count() <= 0) return false;
  // Bytes already decrypted wait inside OpenSSL, where poll cannot see them; polling first could
  // wait for data that is already here.
  if (SSL_pending(ssl_) == 0) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  char chunk[16384];
  int n = SSL_read(ssl_, chunk, sizeof chunk);
  // Asked before the error queue is emptied: with it empty, a fatal alert reads as the end.
  const int error = n <= 0 ? SSL_get_error(ssl_, n) : SSL_ERROR_NONE;
  ERR_clear_error();
  if (n <= 0) {
    // Only a close_notify gives SSL_ERROR_ZERO_RETURN; a bare end of the socket or an alert leaves
    // this false.
    got_close_notify_ = error == SSL_ERROR_ZERO_RETURN;
    // A record that was only part there, or a ticket alone: read on while time is left.
    return error == SSL_ERROR_WANT_READ && ReadSome(deadline);
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string TlsClient::ReceiveAnswer(Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The 4 is the blank line: a head ending at 40 with a length of 5 makes 49 bytes, and
      // anything beyond them stays for the next answer.
      std::size_t total = head_end + 4 + ContentLength(pending_.substr(0, head_end));
      if (pending_.size() >= total) {
        std::string answer = pending_.substr(0, total);
        pending_.erase(0, total);
        return answer;
      }
    }
    if (!ReadSome(deadline)) return std::exchange(pending_, {});
  }
}

bool TlsClient::WaitForClose(Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadSome(deadline)) {
  }
  // ReadSome fails alike for an ended connection and for lack of time, so the clock tells them
  // apart.
  return std::chrono::steady_clock::now() < deadline;
}

std::string TlsClient::ReceiveAll(Timeout timeout) {
  WaitForClose(timeout);
  return std::exchange(pending_, {});
}

bool TlsClient::SendRaw(std::string_view bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void TlsClient::SendCloseNotify() {
  // One call sends our close_notify without waiting for the peer's; ready_ stays true so that
  // reading can go on.
  if (ready_) SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsClient::Abandon() {
  ::close(fd_);
  // Keeps the destructor from closing the descriptor twice, and the cleared ready_ keeps it from
  // sending close_notify.
  fd_ = -1;
  ready_ = false;
}

void TlsClient::Reset() {
  // Must be set before the close: a zero linger time makes close send a reset.
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  Abandon();
}

std::string ClientHelloBytes() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL takes ownership of both buffers and SSL_free releases them, so the hello is copied out
  // before that.
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants to read the answer: the hello is in `out`
  ERR_clear_error();
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

}  // namespace support
