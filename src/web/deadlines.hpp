#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "web/intrusive_list.hpp"

namespace web {

/// A connection's deadline on its thread's Deadlines: once it passes, the thread calls
/// `on_expire(owner)`. It leaves its line when it is destroyed.
class DeadlineWatch : public ListNode {
 public:
  using Clock = std::chrono::steady_clock;
  /// `on_expire(owner)` is what the thread calls. (A plain function and its object, not a
  /// std::function: every connection carries one.)
  DeadlineWatch(void (*on_expire)(void* owner), void* owner)
      : on_expire_(on_expire), owner_(owner) {}
  /// While set, when it expires.
  Clock::time_point At() const { return at_; }

 private:
  friend class Deadlines;
  void (*on_expire_)(void*);
  void* owner_;
  Clock::time_point at_;  // while linked, when it expires
};

/// One I/O thread's connection deadlines (held by its web::IoThread beside the quiet ring), with
/// one timer for all of them where a timer per connection would hold a wait, and its memory, for
/// every idle connection. A deadline is the time it was set plus a time-out, and a thread sets
/// deadlines of a few time-outs only (head, body, idle, write, the lingering close): so they are
/// kept in a line per time-out, in the order they were set, which is also the order they expire
/// in. Setting or clearing one takes no search, and the timer waits for the earliest first of
/// the lines; it runs only while some deadline is set, so that a loop with nothing else to do
/// returns. Only its own thread uses it.
class Deadlines {
 public:
  using Clock = DeadlineWatch::Clock;

  explicit Deadlines(boost::asio::io_context& context);
  /// Lets go of the watches still in a line (connections that the thread's io_context destroys
  /// after it), so that they no longer touch it.
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  /// Sets `watch` to expire `timeout` from now (the coarse clock's now: a deadline is served to
  /// a few milliseconds), in place of the deadline it had.
  void Set(DeadlineWatch& watch, Clock::duration timeout);
  /// Takes `watch`'s deadline away, if it has one.
  void Clear(DeadlineWatch& watch);

 private:
  // The deadlines of one time-out, earliest first.
  struct Line {
    explicit Line(Clock::duration line_timeout) : timeout(line_timeout) {}
    Clock::duration timeout;
    NodeList<DeadlineWatch> watches;
  };

  Line& LineOf(Clock::duration timeout);
  bool AllEmpty() const;
  // Has the timer wake the thread at `at`, in place of the wait it had.
  void Arm(Clock::time_point at);
  // Tells the watches whose deadlines have passed, then waits for the earliest left.
  void Expire();

  std::vector<std::unique_ptr<Line>> lines_;  // made on first use, kept: a thread has a few
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  Clock::time_point armed_for_ = Clock::time_point::max();  // max: no wait outstanding
};

}  // namespace web
