#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "web/exchange.hpp"
#include "web/intrusive_list.hpp"

namespace web {

/// A connection that waits, warm, for its next request with its exchange in hand (see Session):
/// once it has been quiet for a while, its thread's QuietRing tells it (`on_quiet`) to give the
/// exchange back. It leaves the ring when it ends.
class QuietWatch : public ListNode {
 public:
  /// `on_quiet(owner)` is what the ring calls. (A plain function and its object, not a
  /// std::function: every idle connection carries one.)
  QuietWatch(void (*on_quiet)(void* owner), void* owner) : on_quiet_(on_quiet), owner_(owner) {}

 private:
  friend class QuietRing;
  void (*on_quiet_)(void*);
  void* owner_;
  std::uint64_t since_ = 0;  // the ring's sweep count when it began to wait
};

/// One I/O thread's warm waits, oldest first (held by its web::IoThread beside the spare
/// exchanges and the task queue): each is told once it has been quiet for kGap to 2 * kGap,
/// unless it leaves first. One timer sweeps the ring, running only while it holds some; once a
/// sweep has told the last one, the burst of work has passed and the thread's spares shrink to
/// a quiet time's. Only its own thread uses it.
class QuietRing {
 public:
  /// How long a warm connection may stay quiet before it gives its exchange back: at least
  /// this, at most twice this.
  static constexpr std::chrono::milliseconds kGap{20};
  /// The most connections of one thread that wait warm at once while some go quiet: in a burst
  /// of connections that each go quiet after a few requests, more would take exchanges beyond
  /// the thread's spares and leave them to the heap in pieces it cannot give back to the system.
  /// Under load, where every warm wait ends with the next request, there is no such bound: a
  /// connection that waits cold pays a wait for readability and a new coroutine per request.
  static constexpr std::size_t kWarmAtOnce = ExchangePool::kSpares / 2;
  /// How many warm waits must end with a request, for each that went quiet, before the bound
  /// lifts. A count rather than a time: under load, where a warm wait that goes quiet is rare
  /// (a client that paused), the bound lifts within a millisecond, where a second would send
  /// every connection past the bound down the cold path for that second.
  ///
  /// What chose the bound and its lifting (bench/README.md, "One record per connection"): with
  /// no bound, 10,000 connections that each sent three requests back to back held 0.85 KiB
  /// each once idle, against 0.67; with a bound that never lifts, GET at 128 connections fell
  /// to 172-174k a second from 200-238k. 8, 64 and 512 here gave the same figures in both, so
  /// the value within that range is not measured to matter: 64 is its middle.
  static constexpr std::size_t kAnsweredPerQuiet = 64;
  /// The most answers owed: after a burst of connections has gone quiet, no more than this
  /// many warm waits ending with a request lift the bound.
  static constexpr std::size_t kMostOwed = kAnsweredPerQuiet * ExchangePool::kSpares;

  /// A ring whose timer runs on `context` and which shrinks `exchanges` once it empties.
  QuietRing(boost::asio::io_context& context, ExchangePool& exchanges);
  /// Lets go of the watches still in the ring (connections that the thread's io_context
  /// destroys after it), so that they no longer touch it.
  ~QuietRing();
  QuietRing(const QuietRing&) = delete;
  QuietRing& operator=(const QuietRing&) = delete;

  /// Puts `watch` last, as the newest; the sweep tells it once it has been quiet long enough.
  void Watch(QuietWatch& watch);
  /// Takes `watch` out of the ring, if it is in it: its wait has ended before it went quiet.
  void Leave(QuietWatch& watch);
  /// Whether one more connection may wait warm.
  bool KeepsWarm() const { return watched_ < kWarmAtOnce || owed_ == 0; }

 private:
  // The spares a thread keeps once its warm connections have all gone quiet.
  static constexpr std::size_t kQuietSpares = 2;

  void Unlink(QuietWatch& watch);
  void ArmSweep();
  void Sweep();

  ExchangePool& exchanges_;
  NodeList<QuietWatch> watches_;  // oldest first
  std::size_t watched_ = 0;
  std::uint64_t sweeps_ = 0;
  bool sweeping_ = false;
  std::size_t owed_ = 0;  // warm waits that must end with a request before the bound lifts
  boost::asio::steady_timer timer_;
};

}  // namespace web
