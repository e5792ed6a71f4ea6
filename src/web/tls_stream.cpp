#include "web/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "web/io_thread.hpp"
#include "web/thread_counters.hpp"

namespace web {
namespace {

enum Outcome : std::size_t { kFull, kResumed, kFailed, kIncomplete };

void CountHandshake(ThreadMetrics& metrics, Outcome outcome, int version) {
  metrics.tls_handshakes[outcome].Add();
  if (outcome == kFull || outcome == kResumed) {
    metrics.tls_versions[version == TLS1_3_VERSION ? 1 : 0].Add();
  }
}

boost::system::error_code ProtocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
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

TlsStream::TlsStream(Socket socket, std::shared_ptr<const ServedContext> context,
                     IoThread& thread)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      ssl_(SSL_new(context_->Native())),
      thread_(thread) {
  boost::system::error_code ignored;
  socket_.native_non_blocking(true, ignored);
  BIO* bio = ssl_ != nullptr ? NewSocketBio(socket_.native_handle()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    state_ = State::kFailed;
    failure_ = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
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
      thread_(other.thread_),
      state_(other.state_),
      failure_(other.failure_) {}

TlsStream::~TlsStream() {
  // Through the thread it was handed: a stream destroyed with its thread's loop runs where
  // no I/O thread is current any more.
  if (ssl_ != nullptr && Handshaking()) CountHandshake(thread_.Metrics(), kIncomplete, 0);
}

bool TlsStream::HoldsInput() const { return SSL_has_pending(ssl_.get()) == 1; }

bool TlsStream::HoldsDecrypted() const { return SSL_pending(ssl_.get()) > 0; }

bool TlsStream::HasUnread() const {
  boost::system::error_code ec;
  return HoldsInput() || (socket_.available(ec) != 0 && !ec);
}

bool TlsStream::Usable(boost::system::error_code& ec) const {
  if (state_ == State::kFailed) {
    ec = failure_;
  } else if (!socket_.is_open()) {
    // A closed socket's descriptor may already belong to another connection.
    ec = boost::asio::error::bad_descriptor;
  }
  return !ec;
}

void TlsStream::NoteHandshake() {
  if (!Handshaking() || SSL_is_init_finished(ssl_.get()) != 1) return;
  state_ = State::kEstablished;
  CountHandshake(thread_.Metrics(), SSL_session_reused(ssl_.get()) == 1 ? kResumed : kFull,
                 SSL_version(ssl_.get()));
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
      ec = ProtocolError();
  }
  ERR_clear_error();
  // After close_notify the stream may still send its own; after any other error OpenSSL
  // allows no further call on the connection.
  if (error != SSL_ERROR_ZERO_RETURN || Handshaking()) Fail(error, ec);
  return Step::kDone;
}

void TlsStream::Fail(int error, const boost::system::error_code& ec) {
  if (Handshaking()) {
    CountHandshake(thread_.Metrics(), kFailed, 0);
  } else if (error == SSL_ERROR_SSL) {
    // The socket's own errors (a reset, a peer gone) are no fault of TLS: only these count.
    thread_.Metrics().tls_errors.Add();
  }
  state_ = State::kFailed;
  failure_ = ec;
}

TlsStream::Step TlsStream::Handshake(boost::system::error_code& ec) {
  if (state_ == State::kNew) {
    // OpenSSL takes its handshake buffers at the first step: not before the hello comes.
    state_ = State::kHandshake;
    return Step::kWantRead;
  }
  if (!Usable(ec) || Established()) return Step::kDone;
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    NoteHandshake();
    return Step::kDone;
  }
  return OnFailure(SSL_get_error(ssl_.get(), result), ec);
}

TlsStream::Step TlsStream::Try(bool write, void* data, std::size_t size, std::size_t& done,
                               boost::system::error_code& ec) {
  done = 0;
  if (!Usable(ec)) return Step::kDone;
  ERR_clear_error();
  errno = 0;
  int result = write ? SSL_write_ex(ssl_.get(), data, size, &done)
                     : SSL_read_ex(ssl_.get(), data, size, &done);
  NoteHandshake();
  if (result == 1) return Step::kDone;
  done = 0;
  return OnFailure(SSL_get_error(ssl_.get(), result), ec);
}

void TlsStream::SendCloseNotify() {
  if (!socket_.is_open() || !Established() ||
      (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) {
    return;
  }
  ERR_clear_error();
  SSL_shutdown(ssl_.get());  // a full socket buffer loses it, no matter
  ERR_clear_error();
}

void TlsStream::ShutdownSend() {
  if (!socket_.is_open()) return;
  SendCloseNotify();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void TlsStream::Close() {
  // RFC 8446, 6.1: each side sends close_notify before it closes, unless it sent an error
  // alert; also when the peer's came first.
  SendCloseNotify();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TlsStream::Cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace web
