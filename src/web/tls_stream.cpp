#include "web/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "web/io_thread.hpp"
#include "web/thread_counters.hpp"

namespace web {
namespace {

enum Outcome : std::size_t { kFull, kResumed, kFailed, kIncomplete };

void CountHandshake(Outcome outcome, int version) {
  IoThread* thread = IoThread::Current();
  if (thread == nullptr) return;
  ThreadMetrics& metrics = thread->Metrics();
  metrics.tls_handshakes[outcome].Add();
  if (outcome == kFull || outcome == kResumed) {
    metrics.tls_versions[version == TLS1_3_VERSION ? 1 : 0].Add();
  }
}

// The socket BIO that SSL_set_fd makes writes with write(): on a connection that its peer has
// reset, that raises SIGPIPE, whose default action ends the process, so any client that left
// while an answer, an alert or a close_notify was still to go could end the service. This one
// sends with MSG_NOSIGNAL, as Asio does on the plain sockets, and is otherwise the socket
// BIO: errors that ask to retry set the retry flags, the end of input is marked for BIO_eof
// (which tells OpenSSL an end without close_notify), a flush does nothing. It leaves the
// descriptor to the socket, and the process's handling of SIGPIPE as it found it.
int DescriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketSend(BIO* bio, const char* data, int size) {
  errno = 0;  // BIO_sock_should_retry reads it
  const auto sent = static_cast<int>(
      ::send(DescriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
  return sent;
}

int SocketReceive(BIO* bio, char* data, int size) {
  errno = 0;
  const auto received =
      static_cast<int>(::recv(DescriptorOf(bio), data, static_cast<std::size_t>(size), 0));
  BIO_clear_retry_flags(bio);
  if (received <= 0) {
    if (BIO_sock_should_retry(received)) {
      BIO_set_retry_read(bio);
    } else if (received == 0) {
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    }
  }
  return received;
}

long SocketControl(BIO* bio, int command, long, void* out) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:  // SSL_get_fd
      if (out != nullptr) *static_cast<int*>(out) = DescriptorOf(bio);
      return DescriptorOf(bio);
    default:
      return 0;
  }
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "cardbot socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, SocketSend);
      BIO_meth_set_read(made, SocketReceive);
      BIO_meth_set_ctrl(made, SocketControl);
    }
    return made;
  }();
  return method;
}

// A BIO of SocketMethod on `fd`; null when OpenSSL cannot make it.
BIO* NewSocketBio(int fd) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace

void TlsStream::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(Socket socket, std::shared_ptr<const ServedContext> context)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      ssl_(SSL_new(context_->Native())) {
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
  BIO* bio = ssl_ != nullptr ? NewSocketBio(socket_.native_handle()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    state_ = State::kFailed;
    return;
  }
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL's own: freed with it
  SSL_set_accept_state(ssl_.get());
  // Records read ahead spare a system call for each record's header; what is read ahead
  // counts as input held (HoldsInput).
  SSL_set_read_ahead(ssl_.get(), 1);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      context_(std::move(other.context_)),
      ssl_(std::move(other.ssl_)),
      state_(other.state_) {}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr && Handshaking()) CountHandshake(kIncomplete, 0);
}

bool TlsStream::HoldsInput() const { return SSL_has_pending(ssl_.get()) == 1; }

bool TlsStream::HasUnread() const {
  boost::system::error_code ec;
  return HoldsInput() || (socket_.available(ec) != 0 && !ec);
}

void TlsStream::NoteHandshake() {
  if (!Handshaking() || SSL_is_init_finished(ssl_.get()) != 1) return;
  state_ = State::kEstablished;
  CountHandshake(SSL_session_reused(ssl_.get()) == 1 ? kResumed : kFull, SSL_version(ssl_.get()));
}

TlsStream::Step TlsStream::OnFailure(int error, boost::system::error_code& ec) {
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;  // close_notify
      break;
    case SSL_ERROR_SYSCALL:
      ec = errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                      : boost::system::error_code(boost::asio::error::eof);
      break;
    default:
      ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
  ERR_clear_error();
  if (Handshaking()) {
    state_ = State::kFailed;
    CountHandshake(kFailed, 0);
  }
  return Step::kDone;
}

TlsStream::Step TlsStream::Handshake() {
  if (!Handshaking()) return Step::kDone;
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    NoteHandshake();
    return Step::kDone;
  }
  boost::system::error_code ignored;  // the read that follows reports the failure
  return OnFailure(SSL_get_error(ssl_.get(), result), ignored);
}

TlsStream::Step TlsStream::Try(bool write, void* data, std::size_t size, std::size_t& done,
                               boost::system::error_code& ec) {
  done = 0;
  // A closed socket's descriptor may already belong to another connection.
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return Step::kDone;
  }
  if (state_ == State::kFailed) {
    ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    return Step::kDone;
  }
  if (size == 0) return Step::kDone;
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  ERR_clear_error();
  errno = 0;
  int result = write ? SSL_write(ssl_.get(), data, want) : SSL_read(ssl_.get(), data, want);
  NoteHandshake();
  if (result > 0) {
    done = static_cast<std::size_t>(result);
    return Step::kDone;
  }
  return OnFailure(SSL_get_error(ssl_.get(), result), ec);
}

void TlsStream::ShutdownSend() {
  if (!socket_.is_open()) return;
  if (Established()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // sends close_notify; a full socket buffer loses it, no matter
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void TlsStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TlsStream::Cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace web
