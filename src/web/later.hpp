#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/fwd.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/task.hpp"
#include "web/context.hpp"

namespace web {

/// The answer a deferred request gets when its limit passes first (Context::Defer).
struct LaterFallback {
  int status = 503;
  std::string content_type;
  std::string body;

  /// `body` as JSON, with "application/json; charset=utf-8". Throws when the value cannot be
  /// written as JSON.
  static LaterFallback JSON(int status, const boost::json::value& body);
};

/// One I/O thread's count of what its deferred answers still hold: every LaterState not yet
/// destroyed and every function posted to the thread (Later::Post) not yet run. A drain waits
/// for it to fall to zero (AwaitAllReleased) after the thread's connections have ended, so that
/// a writer thread's last answers, and the tasks they submit, still run. Held by the thread's
/// IoThread and by every count taken of it, so that a count released after the thread has gone
/// finds it; the thread lets go of its loop first (Close).
class Laters : public std::enable_shared_from_this<Laters> {
 public:
  /// One count, given back when destroyed, on any thread.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<Laters> laters) : laters_(std::move(laters)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (laters_) laters_->Release();
    }
    Laters* Get() const { return laters_.get(); }

   private:
    std::shared_ptr<Laters> laters_;
  };

  /// The count of the thread whose loop is `context`.
  explicit Laters(boost::asio::io_context& context) : context_(&context) {}
  Laters(const Laters&) = delete;
  Laters& operator=(const Laters&) = delete;

  /// Takes one count.
  Hold Take();
  /// Runs `fn` on the thread, soon, in its turn, counted until it has run; from any thread.
  /// Once the thread has ended `fn` is dropped unrun. `fn` must not throw: that ends the process.
  void Post(utils::Task fn);
  /// Completes once no count is held (at once when none is), on the thread, never inside this
  /// call; one such wait at a time.
  template <class Token>
  auto AwaitAllReleased(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](boost::asio::any_completion_handler<void()> done) {
          WhenAllReleased(std::move(done));
        },
        token);
  }
  /// The thread ends: posts nothing more to its loop, and lets go of a drain's wait. On the
  /// thread, before its loop goes.
  void Close();

 private:
  std::size_t Held() const { return held_.load(); }
  void Release();
  void WhenAllReleased(boost::asio::any_completion_handler<void()> done);
  // On the thread: completes the drain's wait if nothing is held.
  void CheckAllReleased();

  std::atomic<std::size_t> held_ = 0;
  // Whether a drain waits: only then does the count's fall to zero on another thread post a
  // check to the thread.
  std::atomic<bool> awaited_ = false;
  std::mutex lock_;                   // over context_ for other threads; the thread's own use
  boost::asio::io_context* context_;  // is unlocked; null once the thread has ended
  boost::asio::any_completion_handler<void()> all_released_;  // the thread's own
};

/// What a deferred answer shares between its handles (Later), the session that waits for it
/// (through its Connection) and the one Response it goes into. Made by Context::Defer. Used on
/// its request's thread alone, but for Post and its destruction, which may come on any.
class LaterState {
 public:
  /// The answer of `response`, on `thread` (null off an I/O thread), due within `limit`.
  LaterState(Response& response, IoThread* thread, std::chrono::milliseconds limit,
             LaterFallback fallback);
  LaterState(const LaterState&) = delete;
  LaterState& operator=(const LaterState&) = delete;

  /// Whether the answer is still to come: neither it nor its fallback was given, and no one
  /// has let go of the response (Detach).
  bool Waiting() const { return !done_; }
  std::chrono::milliseconds Limit() const { return limit_; }
  /// Gives the answer that `write(response)` puts into the response, unless one was given;
  /// whether this call gave it. When `write` throws nothing is given.
  template <class Write>
  bool Give(Write&& write) {
    assert(OnItsThread() && "a deferred answer is given on its request's thread: Later::Post");
    if (done_) return false;
    std::forward<Write>(write)(*response_);
    Finish();
    return true;
  }
  /// Gives the fallback, unless an answer was given.
  bool GiveFallback();
  /// Has `report(answer)` run once the answer is given (at once when it was); dropped when the
  /// answer never comes.
  void AfterAnswer(std::function<void(const Response&)> report);
  /// Nothing more goes into the response, nor is read from it: the one waiting for it is done
  /// with it (the answer came, its connection ended, its exchange went back). A wait ends, and
  /// the reports not yet run are dropped.
  void Detach();
  /// Completes once the answer is given or the state detached, on the thread, never inside this
  /// call; one wait at a time.
  template <class Token>
  auto AwaitAnswer(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](boost::asio::any_completion_handler<void()> resume) {
          WhenAnswered(std::move(resume));
        },
        token);
  }
  /// Runs `fn` on the thread soon (Laters::Post), or at once off an I/O thread; from any thread.
  void Post(utils::Task fn);

 private:
  // Whether the caller runs on the request's thread, or the request has none.
  bool OnItsThread() const;
  void Finish();
  void WhenAnswered(boost::asio::any_completion_handler<void()> resume);
  // Ends the wait, if one waits.
  void Wake();

  Response* response_;  // null once detached
  IoThread* thread_;
  const std::chrono::milliseconds limit_;
  LaterFallback fallback_;
  bool done_ = false;
  std::vector<std::function<void(const Response&)>> reports_;
  boost::asio::any_completion_handler<void()> resume_;  // the session's wait
  Laters::Hold hold_;  // counted on the thread's Laters while it lives; none off an I/O thread
};

/// A handle to a request's answer that comes later (Context::Defer): copyable, and held for as
/// long as whoever gives the answer needs it, which may be another thread. The answer is given
/// once, on the request's I/O thread: a writer thread hands it there with Post, e.g.
///
///   web::Later later = c.Defer(1s, web::LaterFallback::JSON(503, {{"message", "..."}}));
///   store.Store(..., [later](Outcome outcome) {
///     later.Post([later, outcome] { later.Answer(200, "text/plain", "OK"); });
///   });
///
/// A thread that drains waits until every handle of its requests is released and every posted
/// function has run.
class Later {
 public:
  explicit Later(std::shared_ptr<LaterState> state) : state_(std::move(state)) {}

  /// Gives the answer, as Context::Data would; on the request's thread. Returns whether this
  /// call gave it: false once the fallback or an earlier answer was given, or once the
  /// connection has ended.
  bool Answer(int status, std::string_view content_type, std::string body) const;
  /// Gives `body` as JSON, as Context::JSON would; on the request's thread. Throws, giving
  /// nothing, when the value cannot be written as JSON.
  bool JSON(int status, const boost::json::value& body) const;
  /// Whether the answer is still to come; on the request's thread.
  bool Waiting() const { return state_->Waiting(); }
  /// Runs `fn` on the request's I/O thread, soon, in its turn with the thread's other work:
  /// callable from any thread. Off an I/O thread, runs it at once on the caller. `fn` may be
  /// move-only (it may carry the tasks it submits); it must not throw.
  void Post(utils::Task fn) const { state_->Post(std::move(fn)); }

 private:
  std::shared_ptr<LaterState> state_;
};

}  // namespace web
