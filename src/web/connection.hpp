#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "web/deadlines.hpp"
#include "web/quiet_ring.hpp"

namespace web {

class Engine;
class IoThread;
class LaterState;
class TaskQueue;
class ThreadMetrics;
struct ServerSettings;

/// What every connection of one I/O thread shares: read-only engine and settings, and the
/// thread's owner (spare exchanges, Date cache, task queue, the connections' table).
struct SessionEnv {
  const Engine& engine;
  const ServerSettings& settings;
  IoThread& thread;
};

/// Where a connection stands. The state alone decides its deadline, whether it waits in the
/// quiet ring, whether it counts as idle, and what a drain does with it: see the table at the
/// top of connection.cpp.
enum class ConnState : unsigned char {
  kHandshake,  // its TLS handshake
  kAccepted,   // waiting for its first request's bytes, with only the socket's wait
  kHead,       // reading a request's head, from its first bytes (or the end of its stream) on
  kContinue,   // sending "100 Continue" before the body
  kBody,       // reading a request's body
  kWarm,       // between requests, its exchange in hand and a read outstanding
  kAnswered,   // between requests, with only the socket's wait, answered moments ago
  kQuiet,      // between requests, with only the socket's wait
  kHeldBack,   // at the thread's task bound, as it was where it was held
  kAnswer,     // its request's chain runs
  kLater,      // its chain returned; its answer comes later
  kWrite,      // sending its answer
  kLinger,     // its sending side shut, reading what the client still sends before the close
  kClosed,     // ended
  kExpired,    // ended by its deadline
};

/// One connection's record on its thread: its state and what the thread needs to reach it. A
/// session derives from it; every change of state goes through Enter, which keeps the
/// deadline, the quiet ring, the thread's counts and a drain's verdict in step with the state.
/// Only its thread touches it.
class Connection {
 public:
  /// Lists the connection on its thread, counted as accepted; the session then enters its
  /// first state, kHandshake or kAccepted, once it is whole.
  explicit Connection(const SessionEnv& env);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnState State() const { return state_; }
  bool Ended() const { return state_ == ConnState::kClosed || state_ == ConnState::kExpired; }
  /// Moves to `state`: sets or clears the deadline, joins or leaves the quiet ring, keeps the
  /// thread's counts, and, while its thread drains, ends the connection when the drain is owed
  /// that. Nothing once the connection has ended.
  void Enter(ConnState state);
  /// Enters kHeldBack, remembering where from; Resume goes back there.
  void HoldBack();
  void Resume() { Enter(held_from_); }
  /// Enters kLater to wait for `later`'s answer, which must outlive the wait: under its limit,
  /// whose passing gives the fallback, and detached when the connection ends meanwhile.
  void AwaitLater(LaterState& later);
  /// The answer came (or the connection ended): the wait is over.
  void LaterCame() { later_ = nullptr; }
  /// Ends the connection (kClosed), once: counts it closed and shuts its stream.
  void End();
  /// Whether the quiet ring takes one more warm wait now (see QuietRing::KeepsWarm).
  bool MayWaitWarm() const;

 protected:
  const SessionEnv& env_;

 private:
  friend class Connections;
  /// Releases what the connection waits on and closes its stream, so that its coroutine or its
  /// wait ends; no bookkeeping, which End and the thread do.
  virtual void Shut() = 0;
  /// Ends the read in progress with an error, keeping the connection.
  virtual void StopReading() = 0;
  /// Whether bytes came that it has not read.
  virtual bool HoldsUnread() = 0;

  static void OnDeadline(void* self);
  static void OnQuiet(void* self);

  ConnState state_ = ConnState::kAccepted;
  // While kHeldBack, the state it goes back to, by which a drain judges it meanwhile.
  ConnState held_from_ = ConnState::kAccepted;
  std::uint32_t index_ = 0;  // its place in the thread's list
  LaterState* later_ = nullptr;  // while kLater, the answer it waits for
  DeadlineWatch deadline_{&Connection::OnDeadline, this};
  QuietWatch quiet_{&Connection::OnQuiet, this};
};

/// One I/O thread's connections (held by its web::IoThread): the list a drain visits, the count
/// of open connections (the idle ones are the thread's connections_idle gauge), and a drain's
/// progress on the thread. Only its own thread uses it, but for Open() and Cut(), which a drain
/// that ends reads.
class Connections {
 public:
  /// The connections of the thread whose loop is `context`, whose deadlines, quiet ring and
  /// counters are the others.
  Connections(boost::asio::io_context& context, Deadlines& deadlines, QuietRing& quiet,
              ThreadMetrics& metrics);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// The connections not yet ended. Readable from any thread.
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }

  /// Begins a drain on the thread: from now on every connection is judged by the drain whenever
  /// its state changes, and once now. One waiting for a request of which nothing came ends
  /// (with `cut_reading`, also one likely to be sending one, and one reading a request, which is
  /// counted cut); one answering is left to finish.
  void Drain(bool cut_reading);
  /// Requests being read are cut from now on: the connections are judged again.
  void CutReading() { Drain(true); }
  /// Requests that the drain cut on this thread.
  std::uint64_t Cut() const { return cut_.load(std::memory_order_relaxed); }
  /// Completes once the thread's connections have all ended (at once when none is open), on
  /// the thread, never inside this call.
  template <class Token>
  auto AwaitAllEnded(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](boost::asio::any_completion_handler<void()> done) { WhenAllEnded(std::move(done)); },
        token);
  }

  /// Ends the connection that has waited longest for a request of which nothing came, if
  /// there is one (for a server that makes room at its connection bound); returns whether
  /// there was.
  bool EndLongestWaiting();
  /// Lets go of a drain's wait without completing it, and ends the waits for deferred answers:
  /// for a thread that ends, before its loop.
  void DropWaits();

 private:
  friend class Connection;
  void Add(Connection& connection);
  void Remove(Connection& connection);
  void Enter(Connection& connection, ConnState state);
  // What a drain does with `connection` now: ends it, or leaves it.
  void Judge(Connection& connection);
  void Expire(Connection& connection);
  void WhenAllEnded(boost::asio::any_completion_handler<void()> done);
  void NoteEnded();

  boost::asio::io_context& context_;
  Deadlines& deadlines_;
  QuietRing& quiet_;
  ThreadMetrics& metrics_;
  std::vector<Connection*> list_;  // listed while they live, in no order
  std::atomic<std::size_t> open_ = 0;  // one writer: the thread
  enum class DrainPhase : unsigned char { kNone, kGrace, kCutting } drain_ = DrainPhase::kNone;
  std::atomic<std::uint64_t> cut_ = 0;  // one writer: the thread
  boost::asio::any_completion_handler<void()> all_ended_;
};

}  // namespace web
