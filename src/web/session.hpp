#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include "web/server_settings.hpp"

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

/// One connection: reads a request, hands it to the engine, writes the answer, and loops while
/// the connection is kept alive. A watchdog coroutine beside it closes the stream when the
/// current deadline passes (head, body, idle, writing an answer or lingering close); while a
/// handler runs there is no deadline. Both coroutines run on the stream's executor, which
/// must be single-threaded (one io_context per I/O thread), so they share state without locks.
template <class Stream>
class Session {
 public:
  /// Serves `stream` on its executor until the connection ends. `env` must outlive it.
  static void Start(Stream stream, const SessionEnv& env, std::string remote_ip) {
    auto session = std::make_shared<Session>(std::move(stream), env, std::move(remote_ip));
    auto executor = session->stream_.get_executor();
    boost::asio::co_spawn(executor, Serve(session), boost::asio::detached);
    boost::asio::co_spawn(executor, Watch(session), boost::asio::detached);
  }

  Session(Stream stream, const SessionEnv& env, std::string remote_ip)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), env_(env) {
    store_.request.remote_ip = std::move(remote_ip);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReadSize = 16 * 1024;
  static constexpr auto kLinger = std::chrono::seconds(1);
  enum class Phase { kHead, kBody };
  // Results of Parse besides a refusal status (> 0).
  static constexpr int kComplete = 0;
  static constexpr int kClosed = -1;

  static boost::asio::awaitable<void> Serve(std::shared_ptr<Session> self) {
    // Ends the connection however Loop leaves, also by an exception out of a chain that has no
    // recovery, so that the watchdog does not keep it open.
    struct EndOnExit {
      Session& session;
      ~EndOnExit() { session.End(); }
    } end_on_exit{*self};
    co_await self->Loop();
  }

  void End() {
    open_ = false;
    timer_.cancel();
    CloseStream(stream_);
  }

  static boost::asio::awaitable<void> Watch(std::shared_ptr<Session> self) {
    while (self->open_) {
      if (self->deadline_ <= Clock::now()) {
        self->End();
        co_return;
      }
      self->timer_.expires_at(self->deadline_);
      co_await self->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::awaitable<void> Loop() {
    const ServerSettings& settings = env_.settings;
    for (bool first = true;; first = false) {
      RequestParser parser(store_, settings.header_limit, settings.body_limit);
      // Read the head; a kept-alive connection first waits for the next request's first byte.
      bool idle = !first && buffer_.size() == 0;
      SetDeadline(idle ? settings.idle_timeout : settings.head_timeout);
      int end = co_await Parse(parser, Phase::kHead, idle);
      if (end == kComplete && parser.WantsContinue() && !co_await Send(kContinue)) co_return;
      // Read the body.
      if (end == kComplete) end = co_await Parse(parser, Phase::kBody, false);
      if (end == kClosed) co_return;
      if (end != kComplete) {
        WriteRefusal(end, env_.date.Now(), out_);
        if (co_await Send(out_)) co_await LingerClose();
        co_return;
      }
      // Run the chain and send the answer.
      bool keep_alive = Answer(parser);
      if (!co_await Send(out_)) co_return;
      if (!keep_alive) {
        co_await LingerClose();
        co_return;
      }
    }
  }

  // Feeds the buffered bytes to `parser` and reads more until the phase is complete. Returns
  // kComplete, kClosed (end of stream, time-out) or the status of a refusal.
  boost::asio::awaitable<int> Parse(RequestParser& parser, Phase phase, bool idle) {
    for (;;) {
      if (phase == Phase::kHead ? parser.HeadDone() : parser.Done()) co_return kComplete;
      if (buffer_.size() != 0) {
        if (idle) {
          idle = false;
          SetDeadline(env_.settings.head_timeout);
        }
        boost::system::error_code ec;
        std::size_t used = parser.Put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != boost::beast::http::error::need_more) co_return StatusForParseError(ec);
        if (!ec && used != 0) continue;
      }
      if (phase == Phase::kBody) SetDeadline(env_.settings.body_timeout);
      auto [ec, n] = co_await stream_.async_read_some(
          buffer_.prepare(kReadSize), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return kClosed;
      buffer_.commit(n);
    }
  }

  // Runs the engine on the parsed request and puts the answer into out_. Returns whether the
  // connection stays open afterwards.
  bool Answer(const RequestParser& parser) {
    ClearDeadline();
    Request& request = store_.request;
    response_.status = 200;
    response_.headers.clear();
    response_.body.clear();
    response_.written = false;
    env_.engine.Dispatch(request, response_);
    bool keep_alive = parser.KeepAlive();
    AnswerFraming framing{.head_only = request.method == "HEAD",
                          .close = !keep_alive,
                          .keep_alive = keep_alive && request.version == 10};
    WriteAnswer(response_, framing, env_.date.Now(), out_);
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
      buffer_.clear();
      auto [ec, n] = co_await stream_.async_read_some(
          buffer_.prepare(kReadSize), boost::asio::as_tuple(boost::asio::use_awaitable));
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
  boost::beast::flat_buffer buffer_;
  RequestStore store_;
  Response response_;
  std::string out_;
};

}  // namespace web
