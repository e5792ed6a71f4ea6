#include "utils/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stdout_capture.hpp"
#include "utils/thread_state.hpp"

namespace utils {
namespace {

// A thread state whose scheduled flush the test runs by hand, as the thread's loop would.
struct ScheduledBatch {
  int scheduled = 0;
  ThreadState state{[this] { ++scheduled; }};
  ThreadState::Bind bound{state};
  StdoutBatch& batch = state.output;
};

TEST(StdoutBatch, GathersUntilFlushAndSchedulesOnePerBatch) {
  testing_support::StdoutCapture out;
  {
    ScheduledBatch gathered;
    WriteStdout("line one\n");
    WriteStdout("diagnostic");
    WriteStdout("line two\n");
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(gathered.scheduled, 1);
    gathered.batch.Flush();
    EXPECT_EQ(out.Text(), "line one\ndiagnosticline two\n");
    // The next text starts a new batch, with a flush of its own.
    WriteStdout("line three\n");
    EXPECT_EQ(gathered.scheduled, 2);
    gathered.batch.Flush();
    gathered.batch.Flush();  // nothing gathered: writes nothing
    EXPECT_EQ(out.Text(), "line one\ndiagnosticline two\nline three\n");
  }
  // Without a batch the thread writes at once.
  WriteStdout("direct\n");
  EXPECT_EQ(out.Text(), "line one\ndiagnosticline two\nline three\ndirect\n");
}

// Texts never straddle two writes: one that would overflow the batch goes into the next, one
// larger than a batch goes out alone, and whatever is gathered is written when the batch ends.
TEST(StdoutBatch, FullBatchesGoOutWholeAndTheLastOnItsEnd) {
  const std::string almost_full(StdoutBatch::kCapacity - 10, 'a');
  const std::string overflowing(20, 'b');
  const std::string oversized(StdoutBatch::kCapacity + 1, 'c');
  testing_support::StdoutCapture out;
  {
    ScheduledBatch gathered;
    WriteStdout(almost_full);
    WriteStdout(overflowing);  // does not fit: the batch before it is written first
    EXPECT_EQ(out.Text(), almost_full);
    WriteStdout(oversized);  // larger than any batch: written after what is gathered, alone
    EXPECT_EQ(out.Text(), almost_full + overflowing + oversized);
    WriteStdout("tail");
  }
  EXPECT_EQ(out.Text(), almost_full + overflowing + oversized + "tail");
}

// The fatal path writes what the thread has gathered before its message and the exit.
TEST(StdoutBatchDeathTest, FatalWritesWhatIsGatheredFirst) {
  testing_support::StdoutCapture out;  // the child inherits it
  EXPECT_EXIT(
      {
        ThreadState state([] {});
        ThreadState::Bind bound(state);
        WriteStdout("gathered line\n");
        Fatal("the end");
      },
      testing::ExitedWithCode(1), "the end");
  EXPECT_EQ(out.Text(), "gathered line\n");
}

// Standard output as a pipe of one page that is read slowly: every write longer than the pipe
// takes at once goes in pieces, and another thread's write may come between them.
class SlowPipeStdout {
 public:
  SlowPipeStdout() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    read_end_ = ends[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this] {
      char chunk[512];
      for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
        text_.append(chunk, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~SlowPipeStdout() { Finish(); }

  /// Ends the pipe and returns all that was written.
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_end_);
    }
    return text_;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// Threads that write lines longer than a pipe takes whole, some through a batch (the I/O
// threads' way) and some at once: each line comes out whole, none split by another's bytes.
TEST(WriteStdout, LinesStayWholeOverASlowPipeWhateverTheirLength) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  const std::size_t lengths[] = {6000, 100, StdoutBatch::kCapacity + 1, 2000};
  SlowPipeStdout pipe;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &lengths] {
      ThreadState state([] {});
      std::optional<ThreadState::Bind> batched;
      if (t % 2 == 0) batched.emplace(state);
      for (int i = 0; i < kLines; ++i) {
        WriteStdout(std::string(lengths[i % 4], static_cast<char>('a' + t)) + "\n");
        if (batched && i % 3 == 2) state.output.Flush();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::istringstream lines(pipe.Finish());
  std::map<char, int> whole;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "a split line";
    ++whole[line.front()];
  }
  EXPECT_EQ(whole,
            (std::map<char, int>{{'a', kLines}, {'b', kLines}, {'c', kLines}, {'d', kLines}}));
}

}  // namespace
}  // namespace utils
