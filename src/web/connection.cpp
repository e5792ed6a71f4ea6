#include "web/connection.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <optional>
#include <utility>

#include "web/io_thread.hpp"
#include "web/later.hpp"
#include "web/thread_counters.hpp"
#include "web/server_settings.hpp"

namespace web {
namespace {

using Clock = Deadlines::Clock;

// The time-out a state waits under.
enum class Limit : unsigned char {
  kNone, kHandshake, kHead, kBody, kIdle, kWrite, kWarmGap, kLinger,
  kLater,  // the one its deferred answer was given
};

// What a drain does with a connection in a state.
enum class DrainRule : unsigned char {
  kFinish,  // it is answering: left to finish
  kRead,    // a request is on its way in: cut once requests are cut
  kGrace,   // nothing came, but a request is likely on its way: ended once requests are cut
  kEnd,     // nothing came: ended
};

struct Rule {
  Limit limit;
  bool idle;  // counted in connections_idle
  DrainRule drain;
};

// The one table of what each state means; kHeldBack is judged by the state it was held in.
constexpr std::array<Rule, 15> kRules = {{
    /* kHandshake */ {Limit::kHandshake, false, DrainRule::kGrace},
    /* kAccepted  */ {Limit::kHead, false, DrainRule::kGrace},
    /* kHead      */ {Limit::kHead, false, DrainRule::kRead},
    /* kContinue  */ {Limit::kWrite, false, DrainRule::kRead},
    /* kBody      */ {Limit::kBody, false, DrainRule::kRead},
    /* kWarm      */ {Limit::kIdle, false, DrainRule::kGrace},
    /* kAnswered  */ {Limit::kWarmGap, true, DrainRule::kGrace},
    /* kQuiet     */ {Limit::kIdle, true, DrainRule::kEnd},
    /* kHeldBack  */ {Limit::kNone, false, DrainRule::kFinish},
    /* kAnswer    */ {Limit::kNone, false, DrainRule::kFinish},
    /* kLater     */ {Limit::kLater, false, DrainRule::kFinish},
    /* kWrite     */ {Limit::kWrite, false, DrainRule::kFinish},
    /* kLinger    */ {Limit::kLinger, false, DrainRule::kFinish},
    /* kClosed    */ {Limit::kNone, false, DrainRule::kFinish},
    /* kExpired   */ {Limit::kNone, false, DrainRule::kFinish},
}};
static_assert(kRules.size() == static_cast<std::size_t>(ConnState::kExpired) + 1);

const Rule& RuleOf(ConnState state) { return kRules[static_cast<std::size_t>(state)]; }

// How long a connection that has answered and waits cold counts as answered moments ago: a
// request that comes within it finds the connection warm, and a drain gives its client, who
// reuses a busy connection at once, that long to send.
constexpr Clock::duration kWarmGap = QuietRing::kGap;
// How long a lingering close reads what the client still sends.
constexpr Clock::duration kLingerTime = std::chrono::seconds(1);

// The time-out of `limit` for a connection under `settings` that waits for `later`, if it does;
// none for kNone.
std::optional<Clock::duration> TimeoutOf(Limit limit, const ServerSettings& settings,
                                         const LaterState* later) {
  switch (limit) {
    case Limit::kHandshake: return settings.handshake_timeout;
    case Limit::kHead: return settings.head_timeout;
    case Limit::kBody: return settings.body_timeout;
    case Limit::kIdle: return settings.idle_timeout;
    case Limit::kWrite: return settings.write_timeout;
    case Limit::kWarmGap: return kWarmGap;
    case Limit::kLinger: return kLingerTime;
    case Limit::kLater: return later->Limit();
    case Limit::kNone: break;
  }
  return std::nullopt;
}

// Whether a move keeps the deadline that runs: a head's time runs from accepting, and the idle
// time of a connection that went quiet warm from its last answer.
bool KeepsDeadline(ConnState from, ConnState to) {
  return (from == to && from == ConnState::kHead) || (from == ConnState::kAccepted && to == ConnState::kHead) ||
         (from == ConnState::kWarm && to == ConnState::kQuiet);
}

}  // namespace

Connection::Connection(const SessionEnv& env) : env_(env) {
  env_.thread.Connections().Add(*this);
}

Connection::~Connection() {
  // One destroyed with its thread's loop, which never ended, is counted closed all the same.
  Connections& connections = env_.thread.Connections();
  if (!Ended()) connections.Enter(*this, ConnState::kClosed);
  connections.Remove(*this);
}

void Connection::Enter(ConnState state) { env_.thread.Connections().Enter(*this, state); }

void Connection::HoldBack() {
  if (Ended()) return;
  held_from_ = state_;
  Enter(ConnState::kHeldBack);
}

void Connection::AwaitLater(LaterState& later) {
  if (Ended()) return later.Detach();
  later_ = &later;
  Enter(ConnState::kLater);
}

void Connection::End() {
  if (Ended()) return;
  Enter(ConnState::kClosed);
  Shut();
}

bool Connection::MayWaitWarm() const { return env_.thread.Quiet().KeepsWarm(); }

void Connection::OnDeadline(void* self) {
  auto& connection = *static_cast<Connection*>(self);
  connection.env_.thread.Connections().Expire(connection);
}

void Connection::OnQuiet(void* self) {
  auto& connection = *static_cast<Connection*>(self);
  connection.Enter(ConnState::kQuiet);
  // Its warm read is cut short: the connection waits on without its exchange.
  if (!connection.Ended()) connection.StopReading();
}

Connections::Connections(boost::asio::io_context& context, Deadlines& deadlines, QuietRing& quiet,
                         ThreadMetrics& metrics)
    : context_(context), deadlines_(deadlines), quiet_(quiet), metrics_(metrics) {}

void Connections::Add(Connection& connection) {
  connection.index_ = static_cast<std::uint32_t>(list_.size());
  list_.push_back(&connection);
  open_.store(Open() + 1, std::memory_order_relaxed);
  metrics_.connections_accepted.Add();
}

void Connections::Remove(Connection& connection) {
  Connection* last = list_.back();
  list_[connection.index_] = last;
  last->index_ = connection.index_;
  list_.pop_back();
}

void Connections::Enter(Connection& connection, ConnState state) {
  if (connection.Ended()) return;
  const ConnState from = std::exchange(connection.state_, state);
  const Rule& was = RuleOf(from);
  const Rule& rule = RuleOf(state);
  if (was.idle != rule.idle) metrics_.connections_idle.Add(rule.idle ? 1 : -1);
  if (from == ConnState::kWarm) quiet_.Leave(connection.quiet_);
  if (state == ConnState::kWarm) quiet_.Watch(connection.quiet_);
  if (!KeepsDeadline(from, state)) {
    std::optional<Clock::duration> timeout =
        TimeoutOf(rule.limit, connection.env_.settings, connection.later_);
    // Quiet after the moments of kAnswered: its idle time runs on from the answer.
    if (timeout && from == ConnState::kAnswered && state == ConnState::kQuiet) {
      *timeout -= kWarmGap;
    }
    if (timeout) {
      deadlines_.Set(connection.deadline_, *timeout);
    } else {
      deadlines_.Clear(connection.deadline_);
    }
  }
  if (connection.Ended()) {
    // Its answer can no longer go out: whoever gives it learns so, and the wait ends.
    if (connection.later_ != nullptr) std::exchange(connection.later_, nullptr)->Detach();
    open_.store(Open() - 1, std::memory_order_relaxed);
    metrics_.connections_closed.Add();
    NoteEnded();
    return;
  }
  Judge(connection);
}

void Connections::Expire(Connection& connection) {
  // Answered moments ago and nothing came: from now on the connection waits quiet.
  if (connection.state_ == ConnState::kAnswered) return Enter(connection, ConnState::kQuiet);
  // Its deferred answer did not come in time: the fallback is the answer, on the connection.
  if (connection.state_ == ConnState::kLater) {
    connection.later_->GiveFallback();
    return;
  }
  Enter(connection, ConnState::kExpired);
  connection.Shut();
}

void Connections::Drain(bool cut_reading) {
  drain_ = cut_reading ? DrainPhase::kCutting : DrainPhase::kGrace;
  // By index: a connection ended now leaves the list only when it is destroyed, later.
  for (std::size_t i = 0; i < list_.size(); ++i) Judge(*list_[i]);
  NoteEnded();
}

void Connections::Judge(Connection& connection) {
  if (drain_ == DrainPhase::kNone || connection.Ended()) return;
  const ConnState state =
      connection.state_ == ConnState::kHeldBack ? connection.held_from_ : connection.state_;
  const DrainRule rule = RuleOf(state).drain;
  if (rule == DrainRule::kFinish) return;
  // Bytes that came unread begin a request, as one being read.
  const bool begun = rule == DrainRule::kRead || connection.HoldsUnread();
  const bool cutting = drain_ == DrainPhase::kCutting;
  if (!cutting && (begun || rule == DrainRule::kGrace)) return;
  if (begun) cut_.store(Cut() + 1, std::memory_order_relaxed);
  connection.End();
}

void Connections::WhenAllEnded(boost::asio::any_completion_handler<void()> done) {
  all_ended_.swap(done);
  NoteEnded();
}

void Connections::NoteEnded() {
  if (Open() != 0 || !all_ended_) return;
  boost::asio::post(context_, std::exchange(all_ended_, nullptr));
}

void Connections::DropWaits() {
  all_ended_ = nullptr;
  // Each wait for a deferred answer holds its coroutine: handed to the loop, which unwinds it.
  for (Connection* connection : list_) {
    if (connection->later_ != nullptr) std::exchange(connection->later_, nullptr)->Detach();
  }
}

bool Connections::EndLongestWaiting() {
  Connection* longest = nullptr;
  Clock::time_point longest_since = Clock::time_point::max();
  for (Connection* connection : list_) {
    const ConnState state = connection->state_;
    const bool waiting = state == ConnState::kHandshake || state == ConnState::kAccepted ||
                         state == ConnState::kAnswered || state == ConnState::kQuiet;
    if (!waiting || !connection->deadline_.is_linked()) continue;
    const Clock::time_point since =
        connection->deadline_.At() -
        TimeoutOf(RuleOf(state).limit, connection->env_.settings, connection->later_)
            .value_or(Clock::duration());
    if (since < longest_since) {
      longest = connection;
      longest_since = since;
    }
  }
  if (longest == nullptr) return false;
  longest->End();
  return true;
}

}  // namespace web
