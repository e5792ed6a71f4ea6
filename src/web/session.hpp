#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/stamp.hpp"
#include "web/engine.hpp"
#include "web/exchange.hpp"
#include "web/io_thread.hpp"
#include "web/request_parser.hpp"
#include "web/response_writer.hpp"
#include "web/server_settings.hpp"
#include "web/tls_stream.hpp"

namespace web {

/// What every connection of one I/O thread shares: read-only engine and settings, and the
/// thread's owner (spare exchanges, Date cache, task queue).
struct SessionEnv {
  const Engine& engine;
  const ServerSettings& settings;
  IoThread& thread;
};

/// Stream hooks, overloaded per stream type: sockets (TCP, and local ones in tests) and, by the
/// generic ones, in-memory test streams.
template <class Protocol, class Executor>
void ShutdownSend(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
template <class Stream>
void ShutdownSend(Stream&) {}
template <class Protocol, class Executor>
void CloseStream(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}
template <class Stream>
void CloseStream(Stream& stream) {
  stream.close();
}
/// Ends the read in progress with an error, keeping the connection.
template <class Protocol, class Executor>
void CancelRead(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}
/// A stream that cannot cancel a read: it goes on waiting.
template <class Stream>
void CancelRead(Stream&) {}
/// Whether the peer has closed the connection: its end of stream, or a reset, is all there is
/// left to read.
template <class Protocol, class Executor>
bool PeerClosed(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  char byte = 0;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}
/// A stream that cannot tell: its peer is there.
template <class Stream>
bool PeerClosed(Stream&) {
  return false;
}
/// Calls `handler` once `socket` has bytes to read, has ended or failed, or is closed; holds
/// no buffer meanwhile.
template <class Protocol, class Executor, class Handler>
void AwaitReadable(boost::asio::basic_stream_socket<Protocol, Executor>& socket, Handler handler) {
  socket.async_wait(
      boost::asio::socket_base::wait_read,
      [handler = std::move(handler)](boost::system::error_code) mutable { handler(); });
}
/// A stream that cannot tell readiness: the handler runs soon, and the read that follows waits.
template <class Stream, class Handler>
void AwaitReadable(Stream& stream, Handler handler) {
  boost::asio::post(stream.get_executor(), std::move(handler));
}
/// Whether bytes have come that the session has not read yet.
template <class Protocol, class Executor>
bool HasUnread(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
  boost::system::error_code ec;
  return socket.available(ec) != 0 && !ec;
}
/// A stream that cannot tell: nothing unread.
template <class Stream>
bool HasUnread(Stream&) {
  return false;
}
/// TLS: close_notify before the socket's end; readable also when OpenSSL already holds input,
/// and only once the handshake is done (it runs in this wait, under the head's time-out).
inline void ShutdownSend(TlsStream& stream) { stream.ShutdownSend(); }
inline void CloseStream(TlsStream& stream) { stream.Close(); }
inline void CancelRead(TlsStream& stream) { stream.Cancel(); }
template <class Handler>
void AwaitReadable(TlsStream& stream, Handler handler) {
  stream.AwaitReadable(std::move(handler));
}
inline bool HasUnread(TlsStream& stream) { return stream.HasUnread(); }

/// One connection: reads a request, hands it to the engine, writes the answer, and loops while
/// the connection is kept alive and the next request's bytes are at hand, or come in quick
/// succession. Otherwise, between requests and before the first, it waits for readability
/// with no coroutine and no read buffer, only a wait on the socket: most connections spend
/// most of their time so, and that wait costs a system call a busy connection saves. Its thread's
/// Deadlines close the stream when the current deadline passes (head, body, idle, writing an
/// answer or lingering close); while a handler runs there is no deadline. Everything runs on
/// the stream's executor, which must be single-threaded (one io_context per I/O thread), so the
/// parts share state without locks. The thread lists it for drains (IoThread::SweepConnections),
/// and once a drain begins every answer closes the connection.
template <class Stream>
class Session {
 public:
  /// Serves `stream` on its executor until the connection ends. `env` must outlive it.
  static void Start(Stream stream, const SessionEnv& env, std::string remote_ip) {
    auto session = std::make_shared<Session>(std::move(stream), env, std::move(remote_ip));
    session->Metrics().connections_accepted.Add();
    session->SetDeadline(env.settings.head_timeout);
    Park(std::move(session));
  }

  Session(Stream stream, const SessionEnv& env, std::string remote_ip)
      : stream_(std::move(stream)),
        env_(env),
        remote_ip_(std::move(remote_ip)) {
    env_.thread.List(drain_watch_);
  }
  ~Session() { env_.thread.Unlist(drain_watch_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  // The clock as of its last tick, for the deadlines and the warm gap, which it serves to a
  // few milliseconds: read several times per request, it costs a fifth of a precise reading.
  static Clock::time_point TickNow() { return utils::CoarseSteadyNow(); }
  static constexpr std::size_t kReadSize = Exchange::kReadSize;
  static constexpr auto kLinger = std::chrono::seconds(1);
  // Where the connection waits. A drain asks it: nothing has come in kAccepted, kWarm and kQuiet,
  // a request is on its way in kHead and kBody, and one is being answered in kAnswer.
  enum class Wait : unsigned char {
    kAccepted,  // for its first request's bytes, with only the socket's wait
    kHead,      // a request's head, from its first bytes (or the end of its stream) on
    kBody,      // a request's body
    kWarm,      // between requests, its exchange in hand and a read outstanding
    kQuiet,     // between requests, with only the socket's wait; counted in connections_idle
    kHeldBack,  // at the thread's task bound, as it waited where held_from_ says
    kAnswer,    // on no read: its chain, its answer and the close after it
  };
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
  // A request that comes this soon after the one before keeps the connection warm; one that
  // stays quiet about as long gives its exchange back (QuietRing).
  static constexpr auto kWarmGap = QuietRing::kGap;

  // Waits, holding nothing but the socket's wait, until the next request's bytes come; then
  // serves them on a new coroutine.
  static void Park(std::shared_ptr<Session> self) {
    Session& session = *self;
    AwaitReadable(session.stream_, [self = std::move(self)]() mutable {
      if (!self->open_) return;  // its deadline passed meanwhile
      // Requests that follow each other closely: wait for the next ones with the exchange in
      // hand, as a wait for readability costs a system call per request.
      self->quick_ =
          self->wait_ == Wait::kQuiet && TickNow() - self->quiet_since_ <= kWarmGap;
      auto executor = self->stream_.get_executor();
      boost::asio::co_spawn(executor, Serve(std::move(self)), boost::asio::detached);
    });
  }

  static boost::asio::awaitable<void> Serve(std::shared_ptr<Session> self) {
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
    end_on_exit.kept_alive = co_await self->Loop();
    if (!end_on_exit.kept_alive) co_return;
    self->x_ = nullptr;
    self->Exchanges().GiveBack(std::move(end_on_exit.exchange));
    if (self->wait_ == Wait::kQuiet) {
      // It went quiet waiting warm: its idle time runs on from its last answer, and its next
      // request finds it cold.
      self->quiet_since_ = Clock::time_point();
    } else {
      self->quiet_since_ = TickNow();
      self->SetDeadline(self->env_.settings.idle_timeout);
      self->SetWait(Wait::kQuiet);
    }
    Park(std::move(self));
  }

  ExchangePool& Exchanges() { return env_.thread.Exchanges(); }
  QuietRing& Quiet() { return env_.thread.Quiet(); }
  Deadlines& Timeouts() { return env_.thread.Deadlines(); }
  // The counters of the session's own I/O thread, the one its SessionEnv names: also for an
  // in-memory session started where no I/O thread is bound, and for an end that comes as the
  // thread's io_context is destroyed.
  ThreadMetrics& Metrics() { return env_.thread.Metrics(); }

  // Moves to `wait`, keeping connections_idle to the open connections that wait quiet.
  void SetWait(Wait wait) {
    if (open_ && (wait_ == Wait::kQuiet) != (wait == Wait::kQuiet)) {
      Metrics().connections_idle.Add(wait == Wait::kQuiet ? 1 : -1);
    }
    wait_ = wait;
  }

  void End() {
    if (open_) {
      if (wait_ == Wait::kQuiet) Metrics().connections_idle.Add(-1);
      Metrics().connections_closed.Add();
    }
    open_ = false;
    ClearDeadline();
    env_.thread.Tasks().Release(task_room_);  // resumed to find its stream closed
    CloseStream(stream_);
  }

  // Serves requests while their bytes are at hand, or while they come in quick succession.
  // Returns true when the connection is kept alive and is to wait for the next request without
  // its exchange, false when the connection is to end.
  boost::asio::awaitable<bool> Loop() {
    const ServerSettings& settings = env_.settings;
    // Bytes came, or the end of the stream; after a request before, the head's time runs anew.
    const bool after_request = wait_ == Wait::kQuiet;
    SetWait(Wait::kHead);
    for (bool first = true;; first = false) {
      const bool warm = wait_ == Wait::kWarm;
      // Checked before the wait is entered: a coroutine's frame per check would cost every
      // request, where the queue holds back only in a flood.
      bool held_back = false;
      if (env_.thread.Tasks().HoldsBack()) held_back = co_await AwaitTaskRoom();
      RequestParser parser(x_->store, settings.header_limit, settings.body_limit);
      // Read the head; its time runs from its first byte, or from accepting on a new connection.
      if (warm) {
        SetDeadline(settings.idle_timeout);
      } else if (!first || after_request || held_back) {
        SetDeadline(settings.head_timeout);
      }
      StepResult end = co_await Parse(parser, Wait::kHead);
      if (end.step == Step::kQuiet) {
        quick_ = false;
        co_return true;
      }
      if (end.step == Step::kComplete && parser.WantsContinue() && !co_await Send(kContinue)) {
        co_return false;
      }
      // Read the body, if it is not in already (a request without one: most are).
      if (end.step == Step::kComplete && !parser.Done()) end = co_await Parse(parser, Wait::kBody);
      if (end.step == Step::kTimedOut) Metrics().CountRefusal(408);
      if (end.step == Step::kClosed || end.step == Step::kTimedOut) co_return false;
      // A drain that cut the request may have come between its last read and this: it must not
      // run a chain, nor its tasks, for an answer that cannot go out.
      if (!open_) co_return false;
      SetWait(Wait::kAnswer);
      if (end.step == Step::kRefused) {
        Metrics().CountRefusal(end.status);
        WriteRefusal(end.status, env_.thread.Date().Now(), x_->out);
        if (co_await Send(x_->out)) co_await LingerClose();
        co_return false;
      }
      // Run the chain and send the answer; connections that read their requests together wait
      // here, so that the queue grows past its bound by one body at most.
      if (env_.thread.Tasks().HoldsBack()) co_await AwaitTaskRoom();
      // A client that gave up waiting is owed nothing: on a port that a burst may flood, its
      // answer would only delay those that still wait.
      if (settings.drop_abandoned && PeerClosed(stream_)) co_return false;
      bool keep_alive = Answer(parser);
      if (!co_await Send(x_->out)) co_return false;
      if (!keep_alive) {
        co_await LingerClose();
        co_return false;
      }
      // Bytes of the next request came with this one's, or it is waited for warm, or cold.
      if (x_->buffer.size() != 0) {
        SetWait(Wait::kHead);
      } else if (quick_ && Quiet().KeepsWarm()) {
        SetWait(Wait::kWarm);
      } else {
        co_return true;
      }
    }
  }

  // While the thread's per-event tasks fill their queue, reads no further request and runs no
  // chain: a flood then waits on its tasks instead of piling them up, and they keep their order.
  // The tasks run on this thread, behind this wait; the connection waits in the queue's line
  // until the queue resumes it in its turn, and no deadline runs meanwhile, as while a handler
  // runs. Returns whether it waited. Callers enter it only when the queue holds back.
  boost::asio::awaitable<bool> AwaitTaskRoom() {
    TaskQueue& tasks = env_.thread.Tasks();
    if (!tasks.HoldsBack()) co_return false;
    held_from_ = std::exchange(wait_, Wait::kHeldBack);
    ClearDeadline();
    co_await tasks.AwaitRoom(task_room_, boost::asio::use_awaitable);
    wait_ = held_from_;
    co_return true;
  }

  // Feeds the buffered bytes to `parser` and reads more until the `phase` (kHead or kBody) is
  // complete: kComplete, kClosed, kTimedOut, kQuiet (its warm wait for a head went quiet) or
  // kRefused.
  boost::asio::awaitable<StepResult> Parse(RequestParser& parser, Wait phase) {
    if (phase == Wait::kBody) SetWait(Wait::kBody);
    const Clock::time_point warm_since =
        wait_ == Wait::kWarm ? TickNow() : Clock::time_point();
    for (;;) {
      if (phase == Wait::kHead ? parser.HeadDone() : parser.Done()) co_return StepResult{Step::kComplete};
      if (x_->buffer.size() != 0) {
        if (wait_ == Wait::kWarm) {
          SetWait(Wait::kHead);
          SetDeadline(env_.settings.head_timeout);
          // A connection that went quiet waits for its next request without its exchange.
          if (TickNow() - warm_since > kWarmGap) quick_ = false;
        }
        boost::system::error_code ec;
        std::size_t used = parser.Put(x_->buffer.data(), ec);
        x_->buffer.consume(used);
        if (ec && ec != boost::beast::http::error::need_more) {
          co_return StepResult{Step::kRefused, StatusForParseError(ec)};
        }
        if (!ec && used != 0) continue;
      }
      if (phase == Wait::kBody) SetDeadline(env_.settings.body_timeout);
      if (wait_ == Wait::kWarm) Quiet().Watch(quiet_watch_);
      auto [ec, n] = co_await stream_.async_read_some(
          ReadRoom(), boost::asio::as_tuple(boost::asio::use_awaitable));
      Quiet().Leave(quiet_watch_);
      // A read that the quiet ring cut short: the connection stays, without its exchange. Bytes
      // that came all the same keep it warm.
      if (ec && wait_ == Wait::kQuiet) co_return StepResult{Step::kQuiet};
      if (wait_ == Wait::kQuiet) SetWait(Wait::kWarm);
      if (ec) {
        const bool timed_out = wait_ != Wait::kWarm && expired_;
        co_return StepResult{timed_out ? Step::kTimedOut : Step::kClosed};
      }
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
    env_.engine.Dispatch(request, x_->response, &env_.thread);
    bool keep_alive = parser.KeepAlive() && !env_.thread.AnswersClose();
    AnswerFraming framing{.head_only = request.method == "HEAD",
                          .close = !keep_alive,
                          .keep_alive = keep_alive && request.version == 10};
    WriteAnswer(x_->response, framing, env_.thread.Date().Now(), x_->out);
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

  // Where the next read goes: the room left in the buffer while it has room for half a read,
  // else a whole read's worth. Asking for a whole read every time would reallocate the buffer,
  // and copy what it holds, on every read of a request that comes in pieces.
  boost::beast::flat_buffer::mutable_buffers_type ReadRoom() {
    boost::beast::flat_buffer& buffer = x_->buffer;
    const std::size_t room = buffer.capacity() - buffer.size();
    return buffer.prepare(room >= kReadSize / 2 ? room : kReadSize);
  }

  void SetDeadline(Clock::duration timeout) { Timeouts().Set(deadline_, timeout); }
  void ClearDeadline() {
    if (deadline_.Linked()) Timeouts().Clear(deadline_);
  }

  Stream stream_;
  const SessionEnv& env_;
  bool open_ = true;
  bool expired_ = false;  // its deadline passed, which ended it
  Wait wait_ = Wait::kAccepted;
  Wait held_from_ = Wait::kAccepted;  // while kHeldBack, where it was held back
  bool quick_ = false;  // its requests come in quick succession: it waits for the next one warm
  Clock::time_point quiet_since_;  // when it last began to wait quiet after an answer
  std::string remote_ip_;
  Exchange* x_ = nullptr;  // while Serve runs, the exchange in its frame
  QuietWatch quiet_watch_{&Session::OnQuiet, this};
  DeadlineWatch deadline_{&Session::OnDeadline, this};
  DrainWatch drain_watch_{&Session::OnDrain, this};
  TaskQueue::Waiter task_room_;  // its place while held back at the task bound

  // Its thread's word that the current deadline has passed.
  static void OnDeadline(void* self) {
    Session& session = *static_cast<Session*>(self);
    session.expired_ = true;
    session.End();
  }

  // The quiet ring's word: the warm wait becomes a quiet one, its read cut short.
  static void OnQuiet(void* self) {
    Session& session = *static_cast<Session*>(self);
    session.SetWait(Wait::kQuiet);
    CancelRead(session.stream_);
  }

  // A drain's visit: a connection that waits for a request of which nothing came ends, and so
  // does one reading a request when the drain cuts those. Bytes that came unread begin one.
  static DrainVerdict OnDrain(void* self, bool cut_reading) {
    Session& session = *static_cast<Session*>(self);
    if (!session.open_) return DrainVerdict::kIdle;
    const Wait wait = session.wait_ == Wait::kHeldBack ? session.held_from_ : session.wait_;
    if (wait == Wait::kAnswer) return DrainVerdict::kBusy;
    const bool begun = wait == Wait::kHead || wait == Wait::kBody || HasUnread(session.stream_);
    if (!cut_reading && (begun || session.LikelySending(wait))) return DrainVerdict::kBusy;
    session.End();
    return begun ? DrainVerdict::kCut : DrainVerdict::kIdle;
  }

  // Whether a connection that has received nothing is still likely to be sending a request: one
  // just accepted (its client connected to send one), or one answered moments ago without being
  // told to close, whose client reuses it at once when it is busy. Closing either would reset a
  // request already on its way: within a grace, the answered one is given until it goes quiet
  // (kWarmGap) and the new one the grace.
  bool LikelySending(Wait wait) const {
    if (wait == Wait::kAccepted || wait == Wait::kWarm) return true;
    return wait == Wait::kQuiet && quiet_since_ != Clock::time_point() &&
           TickNow() - quiet_since_ <= kWarmGap;
  }
};

}  // namespace web
