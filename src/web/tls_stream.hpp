#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "web/tls_context.hpp"

typedef struct ssl_st SSL;

namespace web {

/// A server's TLS connection: OpenSSL's SSL working on the socket's own descriptor, without a
/// buffer or a BIO pair of its own, so that a connection that waits between requests holds
/// only what OpenSSL keeps once it has released its buffers. Its BIO sends with MSG_NOSIGNAL:
/// a peer that has gone fails the write with EPIPE and raises no SIGPIPE. Reads and writes try
/// OpenSSL first and wait for the socket only when it asks to; everything runs on the socket's
/// executor, one operation at a time, as a Session uses it. The handshake runs in
/// AwaitReadable, before the session takes an exchange for the first request.
class TlsStream {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;
  using executor_type = Socket::executor_type;

  /// A connection on `socket` that will handshake with `context`. Fails only when OpenSSL
  /// cannot make its SSL or BIO (memory): every operation then fails.
  TlsStream(Socket socket, std::shared_ptr<const ServedContext> context);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  /// Counts a handshake that never ended (the peer left, or the time-out cut it).
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Transfer{*this, first.data(), first.size(), false}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Transfer{*this, const_cast<void*>(first.data()), first.size(), true}, token, socket_);
  }

  /// Finishes the handshake, then calls `handler` once there is input to read: at once when
  /// OpenSSL holds some already (a record read with the one before, or bytes of one not yet
  /// handed out), else when the socket becomes readable. Also called when the handshake
  /// failed, the peer left or the socket was closed: the read that follows tells which.
  template <class Handler>
  void AwaitReadable(Handler handler) {
    // OpenSSL takes its handshake buffers at the first step: not before the hello comes.
    Step step = state_ == State::kNew ? Step::kWantRead : Step::kDone;
    if (state_ == State::kNew) state_ = State::kHandshake;
    if (step == Step::kDone && socket_.is_open()) step = Handshake();
    if (step != Step::kDone) {
      socket_.async_wait(WaitFor(step), [this, handler = std::move(handler)](
                                            boost::system::error_code ec) mutable {
        if (ec) return handler();
        AwaitReadable(std::move(handler));
      });
      return;
    }
    if (!socket_.is_open() || !Established() || HoldsInput()) {
      return boost::asio::post(get_executor(), std::move(handler));
    }
    socket_.async_wait(Socket::wait_read, [handler = std::move(handler)](
                                              boost::system::error_code) mutable { handler(); });
  }

  /// Sends close_notify (when the handshake is done), then ends the socket's sending side.
  void ShutdownSend();
  /// Closes the socket; the operations in progress end with an error.
  void Close();
  /// Ends the wait in progress with an error, keeping the connection.
  void Cancel();
  /// Whether input has come that no read has taken yet: held by OpenSSL, or on the socket.
  bool HasUnread() const;

 private:
  enum class Step { kDone, kWantRead, kWantWrite };
  enum class State { kNew, kHandshake, kEstablished, kFailed };

  // One read or write of OpenSSL, with the socket waits it asks for in between.
  struct Transfer {
    TlsStream& stream;
    void* data;
    std::size_t size;
    bool write;
    bool started = false;
    bool finished = false;
    boost::system::error_code ec{};
    std::size_t done = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (finished) return self.complete(ec, done);
      const bool initiating = !std::exchange(started, true);
      Step step = Step::kDone;
      if (waited) {
        ec = waited;
      } else {
        step = stream.Try(write, data, size, done, ec);
      }
      if (step != Step::kDone) return stream.socket_.async_wait(WaitFor(step), std::move(self));
      if (!initiating) return self.complete(ec, done);
      // Never complete inside the call that starts the operation.
      finished = true;
      boost::asio::post(stream.get_executor(), std::move(self));
    }
  };

  static Socket::wait_type WaitFor(Step step) {
    return step == Step::kWantRead ? Socket::wait_read : Socket::wait_write;
  }

  // One SSL_read or SSL_write on the socket.
  Step Try(bool write, void* data, std::size_t size, std::size_t& done,
           boost::system::error_code& ec);
  // One step of the handshake; kDone also once it has failed.
  Step Handshake();
  // What an OpenSSL failure `error` asks for, or the error it ends the operation with.
  Step OnFailure(int error, boost::system::error_code& ec);
  // Counts the handshake once it has ended, well or not.
  void NoteHandshake();
  bool Established() const { return state_ == State::kEstablished; }
  bool Handshaking() const { return state_ == State::kNew || state_ == State::kHandshake; }
  bool HoldsInput() const;

  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  Socket socket_;
  std::shared_ptr<const ServedContext> context_;  // the ticket keys its SSL's context uses
  std::unique_ptr<SSL, SslFree> ssl_;
  State state_ = State::kNew;
};

}  // namespace web
