#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "web/engine.hpp"
#include "web/request_parser.hpp"
#include "web/response_writer.hpp"

namespace web {

/// What every connection of one I/O thread shares: read-only engine and settings, and the
/// thread's Date cache.
struct SessionEnv {
  const Engine& engine;
  const ServerSettings& settings;
  HttpDate& date;
};

/// Stream hooks, overloaded per stream type; the generic ones serve in-memory test streams.
inline void ShutdownSend(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}
template <class Stream>
void ShutdownSend(Stream&) {}
inline void CloseStream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}
template <class Stream>
void CloseStream(Stream& stream) {
  stream.close();
}
/// Calls `handler` with how many bytes `socket` has to read once it has any, has ended or failed
/// (0), or is closed (0, after an error); holds no buffer meanwhile.
template <class Handler>
void AwaitReadable(boost::asio::ip::tcp::socket& socket, Handler handler) {
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                    [&socket, handler = std::move(handler)](boost::system::error_code ec) mutable {
                      std::size_t ready = ec ? 0 : socket.available(ec);
                      handler(ec ? 0 : ready);
                    });
}
/// A stream that cannot tell readiness: the handler runs soon, and the read that follows waits.
template <class Stream, class Handler>
void AwaitReadable(Stream& stream, Handler handler) {
  boost::asio::post(stream.get_executor(),
                    [handler = std::move(handler)]() mutable { handler(0); });
}

/// One connection: reads a request, hands it to the engine, writes the answer, and loops while
/// the connection is kept alive and the next request's bytes are at hand. Between requests,
/// and before the first, the connection waits for readability with no coroutine and no read
/// buffer, only a wait on the socket: most connections spend most of their time so. A watchdog
/// beside it closes the stream when the current deadline passes (head, body, idle, writing an
/// answer or lingering close); while a handler runs there is no deadline. Everything runs on
/// the stream's executor, which must be single-threaded (one io_context per I/O thread), so the
/// parts share state without locks.
template <class Stream>
class Session {
 public:
  /// Serves `stream` on its executor until the connection ends. `env` must outlive it.
  static void Start(Stream stream, const SessionEnv& env, std::string remote_ip) {
    auto session = std::make_shared<Session>(std::move(stream), env, std::move(remote_ip));
    session->SetDeadline(env.settings.head_timeout);
    Watch(session);
    Park(std::move(session));
  }

  Session(Stream stream, const SessionEnv& env, std::string remote_ip)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        env_(env),
        remote_ip_(std::move(remote_ip)) {}

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReadSize = 16 * 1024;
  static constexpr auto kLinger = std::chrono::seconds(1);
  enum class Phase { kHead, kBody };
  // What serving needs from the first byte of a request to the wait for the next one. It lives
  // in Serve's frame, so a connection waiting between requests holds none of it.
  struct Exchange {
    boost::beast::flat_buffer buffer;
    RequestStore store;
    Response response;
    std::string out;
  };
  // Results of Parse besides a refusal status (> 0).
  static constexpr int kComplete = 0;
  static constexpr int kClosed = -1;

  // Waits, holding nothing but the socket's wait, until the next request's bytes come; then
  // serves them on a new coroutine.
  static void Park(std::shared_ptr<Session> self) {
    Session& session = *self;
    AwaitReadable(session.stream_, [self = std::move(self)](std::size_t ready) mutable {
      if (!self->open_) return;  // the watchdog closed it meanwhile
      self->ready_ = ready;
      auto executor = self->stream_.get_executor();
      boost::asio::co_spawn(executor, Serve(std::move(self)), boost::asio::detached);
    });
  }

  static boost::asio::awaitable<void> Serve(std::shared_ptr<Session> self) {
    // Ends the connection however Loop leaves but to wait for the next request, also by an
    // exception out of a chain that has no recovery, so that the watchdog does not keep it open.
    struct EndOnExit {
      Session& session;
      bool idle = false;
      ~EndOnExit() {
        if (idle) return;
        session.x_ = nullptr;
        session.End();
      }
    } end_on_exit{*self};
    Exchange exchange;
    exchange.store.request.remote_ip = self->remote_ip_;
    self->x_ = &exchange;
    end_on_exit.idle = co_await self->Loop();
    if (end_on_exit.idle) {
      self->x_ = nullptr;
      self->idle_ = true;
      self->SetDeadline(self->env_.settings.idle_timeout);
      Park(std::move(self));
    }
  }

  void End() {
    open_ = false;
    timer_.cancel();
    CloseStream(stream_);
  }

  static void Watch(std::shared_ptr<Session> self) {
    if (!self->open_) return;
    if (self->deadline_ <= Clock::now()) {
      self->End();
      return;
    }
    Session& session = *self;
    session.timer_.expires_at(session.deadline_);
    session.timer_.async_wait(
        [self = std::move(self)](boost::system::error_code) mutable { Watch(std::move(self)); });
  }

  // Serves requests while their bytes are at hand. Returns true when the connection is kept
  // alive and nothing of a next request has come yet, false when the connection is to end.
  boost::asio::awaitable<bool> Loop() {
    const ServerSettings& settings = env_.settings;
    for (bool first = true;; first = false) {
      RequestParser parser(x_->store, settings.header_limit, settings.body_limit);
      // Read the head; its time runs from its first byte, or from accepting on a new connection.
      if (!first || std::exchange(idle_, false)) SetDeadline(settings.head_timeout);
      int end = co_await Parse(parser, Phase::kHead);
      if (end == kComplete && parser.WantsContinue() && !co_await Send(kContinue)) co_return false;
      // Read the body.
      if (end == kComplete) end = co_await Parse(parser, Phase::kBody);
      if (end == kClosed) co_return false;
      if (end != kComplete) {
        WriteRefusal(end, env_.date.Now(), x_->out);
        if (co_await Send(x_->out)) co_await LingerClose();
        co_return false;
      }
      // Run the chain and send the answer.
      bool keep_alive = Answer(parser);
      if (!co_await Send(x_->out)) co_return false;
      if (!keep_alive) {
        co_await LingerClose();
        co_return false;
      }
      if (x_->buffer.size() == 0) co_return true;
    }
  }

  // Feeds the buffered bytes to `parser` and reads more until the phase is complete. Returns
  // kComplete, kClosed (end of stream, time-out) or the status of a refusal.
  boost::asio::awaitable<int> Parse(RequestParser& parser, Phase phase) {
    for (;;) {
      if (phase == Phase::kHead ? parser.HeadDone() : parser.Done()) co_return kComplete;
      if (x_->buffer.size() != 0) {
        boost::system::error_code ec;
        std::size_t used = parser.Put(x_->buffer.data(), ec);
        x_->buffer.consume(used);
        if (ec && ec != boost::beast::http::error::need_more) co_return StatusForParseError(ec);
        if (!ec && used != 0) continue;
      }
      if (phase == Phase::kBody) SetDeadline(env_.settings.body_timeout);
      // The first read after a wait takes a buffer of the size of what has come.
      std::size_t ready = std::exchange(ready_, 0);
      std::size_t read_size = ready == 0 ? kReadSize : std::min(ready, kReadSize);
      auto [ec, n] = co_await stream_.async_read_some(
          x_->buffer.prepare(read_size), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return kClosed;
      x_->buffer.commit(n);
    }
  }

  // Runs the engine on the parsed request and puts the answer into the exchange's `out`. Returns
  // whether the connection stays open afterwards.
  bool Answer(const RequestParser& parser) {
    ClearDeadline();
    Request& request = x_->store.request;
    x_->response.status = 200;
    x_->response.headers.clear();
    x_->response.body.clear();
    x_->response.written = false;
    env_.engine.Dispatch(request, x_->response);
    bool keep_alive = parser.KeepAlive();
    AnswerFraming framing{.head_only = request.method == "HEAD",
                          .close = !keep_alive,
                          .keep_alive = keep_alive && request.version == 10};
    WriteAnswer(x_->response, framing, env_.date.Now(), x_->out);
    return keep_alive;
  }

  boost::asio::awaitable<bool> Send(std::string_view bytes) {
    // A client that stops reading must not hold the connection for ever.
    SetDeadline(env_.settings.write_timeout);
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Ends the sending side, then reads and drops what the client still sends for a moment, so
  // that unread request bytes do not turn the close into a reset that loses the answer.
  boost::asio::awaitable<void> LingerClose() {
    ShutdownSend(stream_);
    SetDeadline(kLinger);
    for (;;) {
      x_->buffer.clear();
      auto [ec, n] = co_await stream_.async_read_some(
          x_->buffer.prepare(kReadSize), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }

  void SetDeadline(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    // Wake the watchdog when it sleeps towards a later deadline.
    if (deadline_ < timer_.expiry()) timer_.cancel();
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  Stream stream_;
  boost::asio::steady_timer timer_;
  const SessionEnv& env_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool open_ = true;
  bool idle_ = false;      // whether the connection waited for this request after another one
  std::size_t ready_ = 0;  // bytes the socket had when the wait before this read ended; 0: unknown
  std::string remote_ip_;
  Exchange* x_ = nullptr;  // while Serve runs, the exchange in its frame
};

}  // namespace web
