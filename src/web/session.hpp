#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/connection.hpp"
#include "web/engine.hpp"
#include "web/exchange.hpp"
#include "web/io_thread.hpp"
#include "web/later.hpp"
#include "web/request_parser.hpp"
#include "web/response_writer.hpp"
#include "web/server_settings.hpp"
#include "web/stream_ops.hpp"
#include "web/tls_stream.hpp"

namespace web {

/// One connection: reads a request, hands it to the engine, writes the answer, and loops while
/// the connection is kept alive and the next request's bytes are at hand, or come in quick
/// succession. Otherwise, between requests and before the first, it waits for readability
/// with no coroutine and no read buffer, only a wait on the socket: most connections spend
/// most of their time so, and that wait costs a system call a busy connection saves.
///
/// Its record (Connection) holds where it stands; each step below enters its state, and the
/// record's table decides the rest: the deadline that closes the stream when it passes, the
/// quiet ring that cuts a warm wait short, the thread's counts, and what a drain does with it.
/// Everything runs on the stream's executor, which must be single-threaded (one io_context per
/// I/O thread), so the parts share state without locks. Once a drain begins every answer closes
/// the connection. A chain that defers its answer (Context::Defer) leaves the session waiting
/// for it in kLater, its exchange in hand, without a read, until it is given or its fallback is.
template <class Stream>
class Session final : public Connection {
 public:
  /// Serves `stream` on its executor until the connection ends. `env` must outlive it.
  static void Start(Stream stream, const SessionEnv& env, std::string remote_ip) {
    auto session = std::make_shared<Session>(std::move(stream), env, std::move(remote_ip));
    if constexpr (kHandshakes<Stream>) {
      // Its handshake first, under a time-out of its own; the head's runs from its end.
      session->Enter(ConnState::kHandshake);
      Session& shaking = *session;
      shaking.stream_.AsyncHandshake(
          [self = std::move(session)](boost::system::error_code ec) mutable {
            if (ec) return self->End();
            self->Enter(ConnState::kAccepted);
            Park(std::move(self));
          });
    } else {
      session->Enter(ConnState::kAccepted);
      Park(std::move(session));
    }
  }

  Session(Stream stream, const SessionEnv& env, std::string remote_ip)
      : Connection(env), stream_(std::move(stream)), remote_ip_(std::move(remote_ip)) {}

 private:
  static constexpr std::size_t kReadSize = Exchange::kReadSize;
  // What a step of reading a request came to.
  enum class Step : unsigned char {
    kComplete,  // the head, or the body, is in
    kClosed,    // the end of the stream, or a time-out between requests
    kTimedOut,  // a request had begun and did not come in time
    kQuiet,     // waiting warm, it stayed quiet: to wait without its exchange
    kRefused,   // the request is refused with `status`
  };
  struct StepResult {
    Step step;
    int status = 0;  // of a refusal
  };

  // Waits, holding nothing but the socket's wait, until the next request's bytes come; then
  // serves them on a new coroutine.
  static void Park(std::shared_ptr<Session> self) {
    Session& session = *self;
    AwaitReadable(session.stream_, [self = std::move(self)]() mutable {
      if (self->Ended()) return;  // its deadline passed meanwhile, or a drain ended it
      // Requests that follow each other closely: wait for the next ones with the exchange in
      // hand, as a wait for readability costs a system call per request.
      const bool quick = self->State() == ConnState::kAnswered;
      auto executor = self->stream_.get_executor();
      boost::asio::co_spawn(executor, Serve(std::move(self), quick), boost::asio::detached);
    });
  }

  static boost::asio::awaitable<void> Serve(std::shared_ptr<Session> self, bool quick) {
    // Ends the connection however Loop leaves but to wait for the next request, also by an
    // exception out of a chain that has no recovery, so that no deadline is left to close it.
    struct EndOnExit {
      Session& session;
      std::unique_ptr<Exchange> exchange;
      bool kept_alive = false;
      ~EndOnExit() {
        if (kept_alive) return;
        session.x_ = nullptr;
        session.Exchanges().GiveBack(std::move(exchange));
        session.End();
      }
    } end_on_exit{*self, self->Exchanges().Take()};
    end_on_exit.exchange->store.request.remote_ip = self->remote_ip_;
    self->x_ = end_on_exit.exchange.get();
    end_on_exit.kept_alive = co_await self->Loop(quick);
    if (!end_on_exit.kept_alive) co_return;
    self->x_ = nullptr;
    self->Exchanges().GiveBack(std::move(end_on_exit.exchange));
    // One that went quiet waiting warm waits on as it is; its next request finds it cold.
    if (self->State() != ConnState::kQuiet) self->Enter(ConnState::kAnswered);
    Park(std::move(self));
  }

  ExchangePool& Exchanges() { return env_.thread.Exchanges(); }

  // Serves requests while their bytes are at hand, or, when they come in quick succession,
  // while they go on so. Returns true when the connection is kept alive and is to wait for the
  // next request without its exchange, false when the connection is to end.
  boost::asio::awaitable<bool> Loop(bool quick) {
    const ServerSettings& settings = env_.settings;
    // Bytes came, or the end of the stream.
    Enter(ConnState::kHead);
    for (;;) {
      // Checked before the wait is entered: a coroutine's frame per check would cost every
      // request, where the queue holds back only in a flood.
      if (env_.thread.Tasks().HoldsBack()) co_await AwaitTaskRoom();
      RequestParser parser(x_->store, settings.header_limit, settings.body_limit);
      // Read the head, then the body if it is not in already (a request without one: most are).
      StepResult end = co_await Parse(parser, ConnState::kHead);
      if (end.step == Step::kQuiet) co_return true;
      if (end.step == Step::kComplete && parser.WantsContinue() &&
          !co_await Send(kContinue, ConnState::kContinue)) {
        co_return false;
      }
      if (end.step == Step::kComplete && !parser.Done()) end = co_await Parse(parser, ConnState::kBody);
      if (end.step == Step::kTimedOut) Metrics().CountRefusal(408);
      if (end.step == Step::kClosed || end.step == Step::kTimedOut) co_return false;
      // A drain that cut the request may have come between its last read and this: it must not
      // run a chain, nor its tasks, for an answer that cannot go out.
      if (Ended()) co_return false;
      Enter(ConnState::kAnswer);
      if (end.step == Step::kRefused) {
        Metrics().CountRefusal(end.status);
        WriteRefusal(end.status, env_.thread.Date().Now(), x_->out);
        if (co_await Send(x_->out, ConnState::kWrite)) co_await LingerClose();
        co_return false;
      }
      // Run the chain and send the answer; connections that read their requests together wait
      // here, so that the queue grows past its bound by one body at most.
      if (env_.thread.Tasks().HoldsBack()) co_await AwaitTaskRoom();
      // A client that gave up waiting is owed nothing: on a port that a burst may flood, its
      // answer would only delay those that still wait.
      if (settings.drop_abandoned && PeerClosed(stream_)) co_return false;
      Dispatch();
      // The chain returned without its answer, which comes later (Context::Defer).
      if (x_->response.later) [[unlikely]] {
        co_await AwaitLater();
        if (Ended()) co_return false;
      }
      const bool keep_alive = Frame(parser);
      if (!co_await Send(x_->out, ConnState::kWrite)) co_return false;
      if (!keep_alive) {
        co_await LingerClose();
        co_return false;
      }
      // Bytes of the next request came with this one's, or it is waited for warm, or cold.
      if (x_->buffer.size() != 0) {
        Enter(ConnState::kHead);
      } else if (quick && MayWaitWarm()) {
        Enter(ConnState::kWarm);
      } else {
        co_return true;
      }
    }
  }

  // While the thread's per-event tasks fill their queue, reads no further request and runs no
  // chain: a flood then waits on its tasks instead of piling them up, and they keep their order.
  // The tasks run on this thread, behind this wait; the connection waits in the queue's line
  // until the queue resumes it in its turn. Callers enter it only when the queue holds back.
  boost::asio::awaitable<void> AwaitTaskRoom() {
    TaskQueue& tasks = env_.thread.Tasks();
    if (!tasks.HoldsBack()) co_return;
    HoldBack();
    co_await tasks.AwaitRoom(task_room_, boost::asio::use_awaitable);
    Resume();
  }

  // Feeds the buffered bytes to `parser` and reads more until the `phase` (kHead or kBody) is
  // complete: kComplete, kClosed, kTimedOut, kQuiet (its warm wait for a head went quiet) or
  // kRefused.
  boost::asio::awaitable<StepResult> Parse(RequestParser& parser, ConnState phase) {
    for (;;) {
      if (phase == ConnState::kHead ? parser.HeadDone() : parser.Done()) co_return StepResult{Step::kComplete};
      if (x_->buffer.size() != 0) {
        if (State() == ConnState::kWarm) Enter(ConnState::kHead);
        boost::system::error_code ec;
        std::size_t used = parser.Put(x_->buffer.data(), ec);
        x_->buffer.consume(used);
        if (ec && ec != boost::beast::http::error::need_more) {
          co_return StepResult{Step::kRefused, StatusForParseError(ec)};
        }
        if (!ec && used != 0) continue;
      }
      // A body's time-out is the longest pause between two of its reads.
      if (phase == ConnState::kBody) Enter(ConnState::kBody);
      const bool warm = State() == ConnState::kWarm;
      auto [ec, n] = co_await stream_.async_read_some(
          ReadRoom(), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        // A read that the quiet ring cut short: the connection stays, without its exchange.
        if (State() == ConnState::kQuiet) co_return StepResult{Step::kQuiet};
        const bool timed_out = !warm && State() == ConnState::kExpired;
        co_return StepResult{timed_out ? Step::kTimedOut : Step::kClosed};
      }
      // Bytes that came as the ring told it keep it warm.
      if (State() == ConnState::kQuiet) Enter(ConnState::kWarm);
      x_->buffer.commit(n);
    }
  }

  // Runs the engine on the parsed request, into the exchange's answer.
  void Dispatch() {
    x_->response.status = 200;
    x_->response.headers.clear();
    x_->response.body.clear();
    x_->response.written = false;
    env_.engine.Dispatch(x_->store.request, x_->response, &env_.thread);
  }

  // Waits, in kLater and holding its exchange, until the deferred answer is given: by its
  // giver, or as the fallback once its limit passes; or until the connection ends.
  boost::asio::awaitable<void> AwaitLater() {
    const std::shared_ptr<LaterState> later = std::move(x_->response.later);
    // Unless it was given inside its chain.
    if (later->Waiting()) {
      Connection::AwaitLater(*later);
      co_await later->AwaitAnswer(boost::asio::use_awaitable);
      LaterCame();
    }
    later->Detach();  // the exchange is the session's again
  }

  // Puts the answer into the exchange's `out`. Returns whether the connection stays open
  // afterwards.
  bool Frame(const RequestParser& parser) {
    const Request& request = x_->store.request;
    bool keep_alive = parser.KeepAlive() && !env_.thread.AnswersClose();
    AnswerFraming framing{.head_only = request.method == "HEAD",
                          .close = !keep_alive,
                          .keep_alive = keep_alive && request.version == 10};
    WriteAnswer(x_->response, framing, env_.thread.Date().Now(), x_->out);
    return keep_alive;
  }

  // Sends `bytes` in `state` (kContinue or kWrite), whose deadline stops a client that does not
  // read from holding the connection for ever.
  boost::asio::awaitable<bool> Send(std::string_view bytes, ConnState state) {
    Enter(state);
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Ends the sending side, then reads and drops what the client still sends for a moment, so
  // that unread request bytes do not turn the close into a reset that loses the answer.
  boost::asio::awaitable<void> LingerClose() {
    ShutdownSend(stream_);
    Enter(ConnState::kLinger);
    for (;;) {
      x_->buffer.clear();
      auto [ec, n] = co_await stream_.async_read_some(
          x_->buffer.prepare(kReadSize), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Where the next read goes: the room left in the buffer while it has room for half a read,
  // else a whole read's worth. Asking for a whole read every time would reallocate the buffer,
  // and copy what it holds, on every read of a request that comes in pieces.
  boost::beast::flat_buffer::mutable_buffers_type ReadRoom() {
    boost::beast::flat_buffer& buffer = x_->buffer;
    const std::size_t room = buffer.capacity() - buffer.size();
    return buffer.prepare(room >= kReadSize / 2 ? room : kReadSize);
  }

  // The counters of the session's own I/O thread, the one its SessionEnv names: also for an
  // in-memory session started where no I/O thread is bound.
  ThreadMetrics& Metrics() { return env_.thread.Metrics(); }

  // What the record asks of the stream.
  void Shut() override {
    env_.thread.Tasks().Release(task_room_);  // resumed to find its connection ended
    CloseStream(stream_);
  }
  // Unqualified, so that a stream type's own hooks are found beside its namespace.
  void StopReading() override { CancelRead(stream_); }
  bool HoldsUnread() override { return HasUnread(stream_); }

  Stream stream_;
  std::string remote_ip_;
  Exchange* x_ = nullptr;  // while Serve runs, the exchange in its frame
  TaskQueue::Waiter task_room_;  // its place while held back at the task bound
};

}  // namespace web
