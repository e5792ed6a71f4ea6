#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "web/tls_context.hpp"

typedef struct ssl_st SSL;

namespace web {

class IoThread;

/// A server's TLS connection: OpenSSL's SSL working on the socket's own descriptor, without a
/// buffer or a BIO pair of its own, so that a connection that waits between requests holds
/// only what OpenSSL keeps once it has released its buffers. Its BIO sends with MSG_NOSIGNAL:
/// a peer that has gone fails the write with EPIPE and raises no SIGPIPE. Reads and writes try
/// OpenSSL first and wait for the socket only when it asks to; everything runs on the socket's
/// executor, one operation at a time, as a Session uses it. The handshake runs in
/// AsyncHandshake, before anything else.
///
/// A fatal error (a record that does not decrypt, a message out of place, for which OpenSSL
/// has sent its alert; or the socket's own error) fails the stream: every operation after it
/// fails at once with the same error, without touching the SSL again. Close sends close_notify first
/// while the stream is established, also in answer to the peer's own (RFC 8446, 6.1).
class TlsStream {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;
  using executor_type = Socket::executor_type;

  /// A connection on `socket` that will handshake with `context`, counted in the metrics of
  /// `thread` (the socket's I/O thread), which must outlive it. Fails only when OpenSSL cannot
  /// make its SSL or BIO (memory): every operation then fails.
  TlsStream(Socket socket, std::shared_ptr<const ServedContext> context, IoThread& thread);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  /// Counts a handshake that never ended (the peer left, the time-out cut it, or the thread's
  /// loop ended with it).
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }

  /// Reads into the buffers in order: into the first that has room, as far as one record goes
  /// (waiting for the socket when nothing is held), then on into the next ones only with what
  /// OpenSSL holds decrypted already. Completes with (error, bytes read).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Stepper<Transfer<MutableBuffers>>{*this, {buffers, false}}, token, socket_);
  }

  /// Writes the buffers in order, one SSL write each, until one goes out in part (the socket
  /// took no more for now). Completes with (error, bytes written).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Stepper<Transfer<ConstBuffers>>{*this, {buffers, true}}, token, socket_);
  }

  /// Shakes hands, then completes with void(error_code) on the stream's executor, never
  /// inside this call: with no error once the handshake is done (also when it was before),
  /// else with what ended it: protocol_error for a failed handshake, eof or the socket's error
  /// when the peer left, operation_aborted or bad_descriptor when the stream was cancelled or
  /// closed meanwhile. It waits for the ClientHello before OpenSSL takes its buffers. Bound
  /// it as the session does (ServerSettings::handshake_timeout): the stream keeps no time itself.
  template <class Token>
  auto AsyncHandshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Stepper<HandshakeWork>{*this, {}}, token, socket_);
  }

  /// Calls `handler` once there is input to read: at once when OpenSSL holds some already (a
  /// record read with the one before, or bytes of one not yet handed out), else when the
  /// socket becomes readable. Also at once when the stream is not established (its handshake
  /// not done, or failed), has failed or is closed: the read that follows tells which.
  template <class Handler>
  void AwaitReadable(Handler handler) {
    if (!socket_.is_open() || !Established() || HoldsInput()) {
      return boost::asio::post(get_executor(), std::move(handler));
    }
    socket_.async_wait(Socket::wait_read, [handler = std::move(handler)](
                                              boost::system::error_code) mutable { handler(); });
  }

  /// Sends close_notify (when the handshake is done), then ends the socket's sending side.
  void ShutdownSend();
  /// Sends close_notify when the handshake is done and none went yet, then closes the socket;
  /// the operations in progress end with an error.
  void Close();
  /// Ends the wait in progress with an error, keeping the connection.
  void Cancel();
  /// Whether input has come that no read has taken yet: held by OpenSSL, or on the socket.
  bool HasUnread() const;

 private:
  enum class Step { kDone, kWantRead, kWantWrite };
  enum class State { kNew, kHandshake, kEstablished, kFailed };

  // Runs `Work` (a transfer or the handshake) step by step, waiting for the socket whenever
  // OpenSSL asks to, and completes with the work's outcome: never inside the call that starts
  // it, as Asio's own operations never do.
  template <class Work>
  struct Stepper {
    TlsStream& stream;
    Work work;
    bool started = false;
    bool finished = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (finished) return work.Complete(self);
      const bool initiating = !std::exchange(started, true);
      Step step = Step::kDone;
      if (waited) {
        work.ec = waited;
      } else {
        step = work.Run(stream);
      }
      if (step != Step::kDone) return stream.socket_.async_wait(WaitFor(step), std::move(self));
      if (!initiating) return work.Complete(self);
      finished = true;
      boost::asio::post(stream.get_executor(), std::move(self));
    }
  };

  // A read or a write over a buffer sequence, resumed after each wait where it left off.
  template <class Buffers>
  struct Transfer {
    Buffers buffers;
    bool write;
    boost::system::error_code ec{};
    std::size_t done = 0;

    Step Run(TlsStream& stream) {
      if (!stream.Usable(ec)) return Step::kDone;
      std::size_t skip = done;  // what went in the steps before
      const auto end = boost::asio::buffer_sequence_end(buffers);
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        boost::asio::const_buffer piece = *it;
        if (piece.size() <= skip) {
          skip -= piece.size();
          continue;
        }
        piece += std::exchange(skip, 0);
        // Once a read has bytes it waits no more, and takes only what cannot fail.
        if (!write && done != 0 && !stream.HoldsDecrypted()) break;
        std::size_t moved = 0;
        // A write that waits is retried with the same bytes, as OpenSSL requires.
        Step step = stream.Try(write, const_cast<void*>(piece.data()), piece.size(), moved, ec);
        done += moved;
        if (step != Step::kDone) return step;
        if (ec || moved < piece.size()) break;
      }
      return Step::kDone;
    }
    template <class Self>
    void Complete(Self& self) {
      self.complete(ec, done);
    }
  };

  struct HandshakeWork {
    boost::system::error_code ec{};

    Step Run(TlsStream& stream) { return stream.Handshake(ec); }
    template <class Self>
    void Complete(Self& self) {
      self.complete(ec);
    }
  };

  static Socket::wait_type WaitFor(Step step) {
    return step == Step::kWantRead ? Socket::wait_read : Socket::wait_write;
  }

  // Whether the socket is open and the stream has not failed; else `ec` says which.
  bool Usable(boost::system::error_code& ec) const;
  // One SSL_read or SSL_write of `size` (> 0) bytes on the socket.
  Step Try(bool write, void* data, std::size_t size, std::size_t& done,
           boost::system::error_code& ec);
  // One step of the handshake; kDone once it is done, or with `ec` once it has failed.
  Step Handshake(boost::system::error_code& ec);
  // What an OpenSSL failure `error` asks for, or the error it ends the operation with.
  Step OnFailure(int error, boost::system::error_code& ec);
  // Moves to kFailed with `ec`, counting the failure where it ended.
  void Fail(int error, const boost::system::error_code& ec);
  // Counts the handshake once it has ended, well or not.
  void NoteHandshake();
  void SendCloseNotify();
  bool Established() const { return state_ == State::kEstablished; }
  bool Handshaking() const { return state_ == State::kNew || state_ == State::kHandshake; }
  bool HoldsInput() const;
  bool HoldsDecrypted() const;

  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  Socket socket_;
  std::shared_ptr<const ServedContext> context_;  // the ticket keys its SSL's context uses
  std::unique_ptr<SSL, SslFree> ssl_;
  IoThread& thread_;  // counts its handshakes and failures
  State state_ = State::kNew;
  boost::system::error_code failure_;  // in kFailed, what every operation fails with
};

}  // namespace web
