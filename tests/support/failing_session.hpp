#pragma once

// The session's failure paths in the manner of Beast's test::fail_count loops: one connection
// over an in-memory stream whose n-th operation (a read, a write, the cancel that cuts a warm
// read short, or the check whether the peer has gone) fails, and every one after it, for n = 1,
// 2, 3, ... until a conversation ends without the failure firing. After each, the session must
// have ended and given back what it took, and its counts must add up.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/executor.hpp"
#include "web/context.hpp"
#include "web/engine.hpp"
#include "web/exchange.hpp"
#include "web/io_thread.hpp"
#include "web/quiet_ring.hpp"
#include "web/session.hpp"

namespace webtest {

/// Where the stream of one conversation failed, and what the session had read before.
struct StreamTally {
  enum class Failed { kNone, kRead, kWrite, kCancel, kPeerCheck };
  Failed failed = Failed::kNone;  // the operation on which the failure first fired
  std::size_t bytes_read = 0;     // before it
};

/// Beast's test stream, made with a test::fail_count, that notes in a StreamTally what it read
/// and where the failure fired. Its reads can be cancelled, as a socket's can; its cancel and
/// its peer check count among the operations that `failures` fails: a cancel that fails closes
/// the stream, and a failed check finds the peer gone.
class TalliedStream {
 public:
  using executor_type = boost::beast::test::stream::executor_type;
  using Failed = StreamTally::Failed;

  TalliedStream(boost::beast::test::stream next, StreamTally& tally,
                boost::beast::test::fail_count& failures)
      : next_(std::move(next)), tally_(&tally), failures_(&failures) {}
  TalliedStream(TalliedStream&&) = default;

  executor_type get_executor() { return next_.get_executor(); }
  void close() { next_.close(); }

  friend void CancelRead(TalliedStream& stream) {
    if (!stream.Passes(Failed::kCancel)) return stream.next_.close();
    stream.cancel_->emit(boost::asio::cancellation_type::terminal);
  }
  friend bool PeerClosed(TalliedStream& stream) { return !stream.Passes(Failed::kPeerCheck); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return Start<Failed::kRead>(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return Start<Failed::kWrite>(buffers, std::forward<Token>(token));
  }

 private:
  // Notes how an operation ended, then completes it.
  template <class Handler>
  struct Noted {
    StreamTally* tally;
    Failed operation;
    Handler handler;

    void operator()(boost::system::error_code ec, std::size_t n) {
      if (tally->failed == Failed::kNone) {
        if (ec == boost::beast::test::error::test_failure) {
          tally->failed = operation;
        } else if (operation == Failed::kRead) {
          tally->bytes_read += n;
        }
      }
      std::move(handler)(ec, n);
    }
  };

  // Starts `kOperation` on the test stream, to be noted when it ends.
  template <Failed kOperation, class Buffers, class Token>
  auto Start(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) {
          Noted<decltype(handler)> noted{tally_, kOperation, std::move(handler)};
          if constexpr (kOperation == Failed::kRead) {
            next_.async_read_some(
                bytes, boost::asio::bind_cancellation_slot(cancel_->slot(), std::move(noted)));
          } else {
            next_.async_write_some(bytes, std::move(noted));
          }
        },
        token, buffers);
  }

  // Whether the operation passes `failures_`; the first that fails is noted.
  bool Passes(Failed operation) {
    boost::system::error_code ec;
    failures_->fail(ec);
    if (!ec) return true;
    if (tally_->failed == Failed::kNone) tally_->failed = operation;
    return false;
  }

  boost::beast::test::stream next_;
  StreamTally* tally_;
  boost::beast::test::fail_count* failures_;
  // The read's slot, apart from the stream so that it stays put when the stream moves.
  std::unique_ptr<boost::asio::cancellation_signal> cancel_ =
      std::make_unique<boost::asio::cancellation_signal>();
};

/// The service's executor (the I/O thread's task queue), counting the tasks it was given and
/// those that ran.
class CountingExecutor final : public utils::Executor {
 public:
  void Submit(std::span<Task> tasks) override {
    submitted += tasks.size();
    for (Task& task : tasks) {
      task = [this, task = std::move(task)]() mutable {
        ++ran;
        task();
      };
    }
    inner_.Submit(tasks);
  }

  std::size_t submitted = 0;
  std::size_t ran = 0;

 private:
  web::IoThreadExecutor inner_;
};

/// What an engine ran in a conversation: its chains, counted by a global middleware
/// (CountChain), and the per-event tasks given to `tasks` by the one request that submits some.
class ChainsAndTasks {
 public:
  /// The request at `tasking` (from 0) in the conversation submits `per_request` tasks.
  ChainsAndTasks(std::size_t tasking, std::size_t per_request)
      : tasking_(tasking), per_request_(per_request) {}

  /// A global middleware that counts every chain the engine runs.
  web::Handler CountChain() {
    return [this](web::Context& c) {
      ++chains_;
      c.Next();
    };
  }

  /// Expects that the `owed` chains ran, no other, and that the tasking request's tasks all ran,
  /// once, if its chain did; then counts anew.
  void ExpectOwedRan(std::size_t owed) {
    EXPECT_EQ(chains_, owed);
    EXPECT_EQ(tasks.submitted, owed > tasking_ ? per_request_ : 0);
    EXPECT_EQ(tasks.ran, tasks.submitted);
    chains_ = tasks.submitted = tasks.ran = 0;
  }

  CountingExecutor tasks;

 private:
  std::size_t tasking_;
  std::size_t per_request_;
  std::size_t chains_ = 0;
};

/// Requests the client sends together. Each stage of a conversation comes once the session has
/// done all it could with the stages before.
using Stage = std::vector<std::string>;

/// How the bytes of a conversation come and go.
struct Pacing {
  std::size_t read = 4096;   // the most one read of the session's stream delivers
  std::size_t write = 4096;  // the most one write takes
  // Whether the client stays quiet before its last stage long enough for a connection that
  // waits warm to be told to go quiet (QuietRing).
  bool pause_before_last = false;
};

/// What one conversation came to, and what its I/O thread held once it had ended.
struct FailedConversation {
  StreamTally tally;
  std::string output;    // what the client received
  std::size_t owed = 0;  // the requests whose chain had to run (see OwedChains)
  bool ended = false;    // the thread ran out of work within the bound
  std::size_t spares_before = 0;
  std::size_t spares_after = 0;
  std::uint64_t accepted = 0;
  std::uint64_t closed = 0;
  std::int64_t idle = 0;
  std::uint64_t refused = 0;
  std::size_t tasks_waiting = 0;
};

/// How many whole answers `output` holds (each with a Content-Length, as the server frames
/// them).
inline std::size_t WholeAnswers(std::string_view output) {
  static constexpr std::string_view kLength = "\r\nContent-Length: ";
  std::size_t answers = 0;
  for (std::size_t at = 0;; ++answers) {
    const std::size_t head_end = output.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return answers;
    const std::size_t length = output.substr(at, head_end - at).find(kLength);
    if (length == std::string_view::npos) return answers;
    at = head_end + 4 + std::stoul(std::string(output.substr(at + length + kLength.size())));
    if (at > output.size()) return answers;
  }
}

/// The requests whose chain had to run: those read whole before a read failed (a session parses
/// what it holds before it reads again), or those answered and the one whose answer failed.
inline std::size_t OwedChains(const std::vector<Stage>& stages, const StreamTally& tally,
                              std::string_view output) {
  if (tally.failed == StreamTally::Failed::kWrite) return WholeAnswers(output) + 1;
  // The request whose client seemed gone is dropped before its chain.
  if (tally.failed == StreamTally::Failed::kPeerCheck) return WholeAnswers(output);
  std::size_t owed = 0;
  std::size_t end = 0;
  for (const Stage& stage : stages) {
    for (const std::string& request : stage) {
      end += request.size();
      owed += end <= tally.bytes_read;
    }
  }
  return owed;
}

/// Sends `stages` from `client`, each once `context` has nothing left to run, then closes it.
inline void SendStages(boost::asio::io_context& context, boost::beast::test::stream& client,
                       const std::vector<Stage>& stages, const Pacing& pacing) {
  for (std::size_t n = 0; n < stages.size(); ++n) {
    if (pacing.pause_before_last && n + 1 == stages.size()) {
      context.run_for(3 * web::QuietRing::kGap);
    }
    while (context.poll() != 0) {
    }
    for (const std::string& request : stages[n]) {
      boost::system::error_code gone;  // once the session has ended
      boost::asio::write(client, boost::asio::buffer(request), gone);
    }
  }
  client.close();
}

/// Notes in `run` what `thread` holds and counted.
inline void NoteThread(web::IoThread& thread, FailedConversation& run) {
  run.spares_after = thread.Exchanges().Spares();
  const web::ThreadMetrics& metrics = thread.Metrics();
  run.accepted = metrics.connections_accepted.Get();
  run.closed = metrics.connections_closed.Get();
  run.idle = metrics.connections_idle.Get();
  for (const web::Counter& refusals : metrics.refused) run.refused += refusals.Get();
  run.tasks_waiting = thread.Tasks().Waiting();
}

/// One conversation of `stages` with a session of `engine` on a fresh I/O thread, its stream
/// failing from its `fail_at`-th operation on; the client closes after the last stage, and the
/// thread runs until it is out of work, for 5 s at most.
inline FailedConversation ConverseFailingAt(std::size_t fail_at, const web::Engine& engine,
                                            const web::ServerSettings& settings,
                                            const std::vector<Stage>& stages,
                                            const Pacing& pacing) {
  namespace test = boost::beast::test;
  FailedConversation run;
  web::IoThread thread(settings.task_bound);
  web::IoThread::Bind bound(thread);
  boost::asio::io_context& context = thread.Context();
  // One spare to start with: a session that gives back all it took leaves one.
  thread.Exchanges().GiveBack(std::make_unique<web::Exchange>());
  run.spares_before = thread.Exchanges().Spares();
  test::fail_count failures(fail_at);
  test::stream client(context);
  test::stream server(context, failures);
  server.read_size(pacing.read);
  server.write_size(pacing.write);
  client.connect(server);
  const web::SessionEnv env{engine, settings, thread};
  web::Session<TalliedStream>::Start(TalliedStream(std::move(server), run.tally, failures), env,
                                     "198.51.100.7");
  SendStages(context, client, stages, pacing);
  context.run_for(std::chrono::seconds(5));
  run.ended = context.stopped();
  run.output = std::string(client.str());
  run.owed = OwedChains(stages, run.tally, run.output);
  NoteThread(thread, run);
  return run;
}

/// Expects that the session of `run` ended and gave back every exchange, counted its
/// connection once open and once closed, refused nothing and left no task waiting.
inline void ExpectEndedWithAllGivenBack(const FailedConversation& run) {
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.spares_after, run.spares_before);
  EXPECT_EQ(run.accepted, 1u);
  EXPECT_EQ(run.closed, 1u);
  EXPECT_EQ(run.idle, 0);
  EXPECT_EQ(run.refused, 0u);
  EXPECT_EQ(run.tasks_waiting, 0u);
}

/// `output` against the same bytes of `whole`, the Date values of `whole` taken for its own.
inline void ExpectPrefixUpToDates(std::string output, std::string_view whole) {
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = whole.find(kDate); at != std::string_view::npos && at < output.size();
       at = whole.find(kDate, at + 1)) {
    const std::size_t value = at + kDate.size();
    const std::size_t end = std::min(whole.find("\r\n", value), output.size());
    if (value < end) output.replace(value, end - value, whole.substr(value, end - value));
  }
  EXPECT_EQ(output, whole.substr(0, output.size()));
}

/// Expects of `outputs`, what each conversation wrote (the last one's failure never fired), that
/// the last one answered every request, that the failing ones were at least as many as the
/// operations `pacing` made the last one take, and that each began as the last one.
inline void ExpectEachFailedInTurn(const std::vector<std::string>& outputs,
                                   const std::vector<Stage>& stages, const Pacing& pacing) {
  const std::string& whole = outputs.back();
  std::size_t requests = 0;
  std::size_t input = 0;
  for (const Stage& stage : stages) {
    requests += stage.size();
    for (const std::string& request : stage) input += request.size();
  }
  EXPECT_EQ(WholeAnswers(whole), requests) << "the conversation that got through";
  // A read delivers `pacing.read` bytes at most, a write takes `pacing.write`.
  EXPECT_GE(outputs.size() - 1, (input + pacing.read - 1) / pacing.read +
                                    (whole.size() + pacing.write - 1) / pacing.write);
  for (std::size_t n = 0; n + 1 < outputs.size(); ++n) {
    SCOPED_TRACE("failing from operation " + std::to_string(n + 1));
    ExpectPrefixUpToDates(outputs[n], whole);
  }
}

/// Converses over a stream that fails its n-th operation, for n = 1, 2, ... until a conversation
/// ends without the failure firing: expects of each that the session ended with all given back
/// and that `ran` counted what it owed; then compares what they wrote (ExpectEachFailedInTurn).
inline void FailEachOperationInTurn(const web::Engine& engine, const web::ServerSettings& settings,
                                    const std::vector<Stage>& stages, const Pacing& pacing,
                                    ChainsAndTasks& ran) {
  constexpr std::size_t kMostOperations = 10000;
  std::vector<std::string> outputs;
  for (std::size_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing from operation " + std::to_string(fail_at));
    const FailedConversation run = ConverseFailingAt(fail_at, engine, settings, stages, pacing);
    ExpectEndedWithAllGivenBack(run);
    ran.ExpectOwedRan(run.owed);
    outputs.push_back(run.output);
    if (run.tally.failed == StreamTally::Failed::kNone) break;
    if (fail_at == kMostOperations) {
      ADD_FAILURE() << "the conversation never got through";
      return;
    }
  }
  ExpectEachFailedInTurn(outputs, stages, pacing);
}

}  // namespace webtest
