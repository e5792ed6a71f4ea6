#pragma once

// Running the real executable from end-to-end tests.
//
//   support::TempDir dir;
//   dir.Write("config.yml", "port: 8080\n");
//   auto r = support::RunProcess(support::kCardbotBin, {"-h"}, {.workDir = dir.Path()});
//   EXPECT_EQ(r.exitStatus, 2);
//
// Every wait has a time-out: a child that outlives it is killed and the test fails.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

/// How to start a child process; fill it with designated initializers ({.workDir = ...}).
struct ProcessOptions {
  /// Working directory of the child; empty keeps the test's own.
  std::string workDir{};
  /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  /// argv[0] of the child; the executable's path when unset.
  std::optional<std::string> argv0{};
  /// For ChildProcess: start the child in a process group of its own, so that signals and the
  /// final kill reach what it starts too (a script and its server), as Ctrl-C in a terminal does.
  bool ownProcessGroup = false;
  /// Descriptors handed to the child from 3 on, as a service manager passes listening sockets:
  /// the child also gets LISTEN_FDS (their count) and LISTEN_PID (its own process id), unless
  /// `env` sets them itself. The caller's descriptors stay open.
  std::vector<int> passFds{};
  /// For ChildProcess: a descriptor that the child's standard output goes to instead of being
  /// kept in Output() (a pipe that the test reads at its own pace); the test still owns it.
  int stdoutFd = -1;
  /// For RunProcess: how long the child may run before it is killed.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

/// How a child process ended and what it wrote.
struct ProcessResult {
  /// The exit status, or -1 when a signal ended the child (or it could not be started).
  int exitStatus = -1;
  /// The signal that ended the child, 0 when it exited.
  int termSignal = 0;
  /// True when the child was killed because it outlived its time-out.
  bool timedOut = false;
  /// Everything written to standard output and standard error, kept apart.
  std::string out;
  std::string err;
};

/// Runs `exe` with `args` (after argv[0]) to its end, with stdin from /dev/null, capturing both
/// output streams. On time-out kills the child, adds a test failure and sets `timedOut`.
ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

/// One of the child's output streams.
enum class Stream { kStdout, kStderr };

/// A child process that runs while the test talks to it (a server). Its output is read on a
/// thread of its own, so the child never blocks on a full pipe. The destructor kills
/// (SIGKILL) and reaps a child that is still running.
class ChildProcess {
 public:
  /// Starts the child; a child that cannot be started fails the test and reads as exited.
  ChildProcess(const std::string& exe, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The child's process id (-1 when it could not be started).
  pid_t Pid() const { return pid_; }

  /// Everything the child has written to `stream` so far.
  std::string Output(Stream stream) const;

  /// Waits until a complete line on `stream` contains `needle` and returns that line (without
  /// its line break); nullopt when the time-out passes or the stream ends first.
  std::optional<std::string> WaitForLine(Stream stream, std::string_view needle,
                                         std::chrono::milliseconds timeout);

  /// Sends `signal` to the child (its whole group with ownProcessGroup), if it is still running.
  void Signal(int signal);

  /// Waits for the child to end; on time-out kills it, adds a test failure and sets `timedOut`.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  void ReadOutput(int outFd, int errFd);
  bool Reap(bool block);
  void StopReader(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  pid_t killTarget_ = -1;  // the pid, or the negated group id with ownProcessGroup
  int status_ = 0;
  bool reaped_ = false;
  bool stopReading_ = false;
  bool readerDone_ = false;
  std::string out_;
  std::string err_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

/// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path.
  const std::string& Path() const { return path_; }

  /// Writes `content` to the file `name` inside the directory (creating parent folders) and
  /// returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

/// Makes `path` the working directory of the test process until the end of the scope.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  int previous_;  // a descriptor of the earlier directory, which may have no name by then
};

/// Sets (or with nullopt removes) an environment variable of the test process until the end
/// of the scope, then restores the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace support
