// The process runner that the end-to-end tests rely on, checked with the shell.

#include "support/process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

namespace support {
namespace {

using namespace std::chrono_literals;

const std::string kShell = "/bin/sh";

TEST(RunProcess, CapturesBothStreamsApartAndTheExitStatus) {
  // More than a pipe holds on both streams: neither may block the other.
  ProcessResult result = RunProcess(
      kShell, {"-c", "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2; echo x; exit 3"});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_FALSE(result.timedOut);
  // The 200000 zero bytes and the two of "x\n".
  EXPECT_EQ(result.out.size(), 200002u);
  EXPECT_EQ(result.err.size(), 300000u);
}

TEST(RunProcess, AppliesWorkingDirectoryEnvironmentAndArgv0) {
  TempDir dir;
  // Set in the parent, so the child would inherit it: "unset" in the output proves that
  // std::nullopt removes a variable.
  ScopedEnv removed("CARDBOT_TEST_GONE", "still here");
  ProcessResult result =
      RunProcess(kShell, {"-c", "pwd; echo \"$CARDBOT_TEST_SET|${CARDBOT_TEST_GONE-unset}|$0\""},
                 {.workDir = dir.Path(),
                  .env = {{"CARDBOT_TEST_SET", "a b"}, {"CARDBOT_TEST_GONE", std::nullopt}},
                  .argv0 = "named"});
  EXPECT_EQ(result.exitStatus, 0);
  // "${NAME-unset}" gives "unset" only for a variable that does not exist; one that is merely
  // empty would print nothing.
  EXPECT_EQ(result.out, dir.Path() + "\na b|unset|named\n");
  EXPECT_EQ(result.err, "");
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeOut) {
  ProcessResult result;
  // The time-out is itself reported as a test failure; the macro catches it and demands its text.
  // "exec" puts sleep in the shell's place, so the kill hits the process that holds the pipes.
  EXPECT_NONFATAL_FAILURE(
      result = RunProcess(kShell, {"-c", "echo started; exec sleep 30"}, {.timeout = 300ms}),
      "still running");
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunProcess, AMissingExecutableFailsTheTest) {
  ProcessResult result;
  EXPECT_NONFATAL_FAILURE(result = RunProcess("/nonexistent/cardbot", {}), "cannot start");
  // -1 stands for no exit status, as the program never ran.
  EXPECT_EQ(result.exitStatus, -1);
}

TEST(ChildProcess, WaitsForLinesAndTakesSignals) {
  // The trap is set before the line is printed, so once "listening" is seen SIGTERM cannot come
  // too early. The sleeps are short because the shell runs a trap only between commands.
  ChildProcess child(kShell, {"-c",
                              "trap 'echo got TERM >&2; exit 7' TERM; echo listening on 1234; "
                              "while :; do sleep 0.05; done"});
  EXPECT_EQ(child.WaitForLine(Stream::kStdout, "listening", 10s), "listening on 1234");
  EXPECT_EQ(child.WaitForLine(Stream::kStderr, "never", 50ms), std::nullopt);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitForLine(Stream::kStderr, "TERM", 10s), "got TERM");
  ProcessResult result = child.Wait(10s);
  EXPECT_EQ(result.exitStatus, 7);
  // Waiting for a line does not use it up: the result still holds all the output.
  EXPECT_EQ(result.out, "listening on 1234\n");
}

TEST(ChildProcess, WaitForLineReturnsWhenTheStreamEnds) {
  ChildProcess child(kShell, {"-c", "printf 'partial'"});
  // Text without a line break is not a line, even when it matches; the end of the stream ends the
  // wait before the 10 s are over.
  EXPECT_EQ(child.WaitForLine(Stream::kStdout, "partial", 10s), std::nullopt);
  EXPECT_EQ(child.Wait(10s).out, "partial");
}

TEST(ChildProcess, TheDestructorKillsARunningChild) {
  pid_t pid;
  {
    ChildProcess child(kShell, {"-c", "exec sleep 30"});
    pid = child.Pid();
    // kill() takes 0 and negative numbers for process groups, so the check below needs a real
    // process id.
    ASSERT_GT(pid, 0);
  }
  // Reaped: the process id no longer names our child.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    dir.Write("a/b/c.txt", "x");
    // A folder that its owner can neither list nor enter, which the clean-up still has to remove.
    std::filesystem::permissions(path + "/a", std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace support
