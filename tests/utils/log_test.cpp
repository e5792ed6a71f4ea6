#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace utils
