#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// The inherited environment with `overrides` applied, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

constexpr std::string_view kListenPid = "LISTEN_PID=";
constexpr int kFirstPassedFd = 3;

// The environment entries that go with `options.passFds`; LISTEN_PID's value is room for the
// child's process id, which only the child knows (PassFds fills it in).
void AddListenVariables(const ProcessOptions& options, std::vector<std::string>& env) {
  if (options.passFds.empty()) return;
  if (!options.env.contains("LISTEN_FDS")) {
    env.push_back("LISTEN_FDS=" + std::to_string(options.passFds.size()));
  }
  if (!options.env.contains("LISTEN_PID")) env.push_back(std::string(kListenPid) + "          ");
}

// In the forked child: puts `fds` at 3, 4, ... (first out of their way, as they may be there
// already) and writes the child's pid into a LISTEN_PID entry of room only. Async-signal-safe.
bool PassFds(const std::vector<int>& fds, char** envp) {
  std::vector<int>::size_type count = fds.size();
  int moved[16];
  if (count > 16) return false;
  for (std::size_t i = 0; i < count; ++i) {
    moved[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
    if (moved[i] < 0) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(moved[i], kFirstPassedFd + static_cast<int>(i)) < 0) return false;
  }
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kListenPid.data(), kListenPid.size()) != 0) continue;
    char* digits = *entry + kListenPid.size();
    if (*digits != ' ') continue;  // set by the caller
    char reversed[16];
    int n = 0;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) reversed[n++] = char('0' + pid % 10);
    while (n > 0) *digits++ = reversed[--n];
    *digits = '\0';
  }
  return true;
}

// In the forked child: only async-signal-safe calls until exec. A failure is reported as
// errno over `errorFd`, which exec closes on success.
[[noreturn]] void ExecChild(const char* exe, char** argv, char** envp, const char* workDir,
                            bool ownGroup, const std::vector<int>& passFds, int outFd, int errFd,
                            int errorFd) {
  // The output pipes go to their places, and the error pipe out of the way, before the passed
  // descriptors take 3, 4, ..., where any of them may be.
  bool placed = ::dup2(outFd, STDOUT_FILENO) >= 0 && ::dup2(errFd, STDERR_FILENO) >= 0;
  if (placed && !passFds.empty()) {
    int movedErrorFd = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 64);
    placed = movedErrorFd >= 0 && PassFds(passFds, envp);
    if (movedErrorFd >= 0) errorFd = movedErrorFd;
  }
  int devNull = placed ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if ((ownGroup && ::setpgid(0, 0) != 0) || devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 ||
      (workDir[0] != '\0' && ::chdir(workDir) != 0)) {
    int error = errno;
    (void)!::write(errorFd, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(exe, argv, envp);
  int error = errno;
  (void)!::write(errorFd, &error, sizeof error);
  ::_exit(127);
}

// Appends what is readable on `fd` to `sink`; false at end of stream.
bool Drain(int fd, std::string& sink) {
  std::array<char, 4096> buffer;
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  sink.append(buffer.data(), static_cast<size_t>(n));
  return n > 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> argvTexts{options.argv0.value_or(exe)};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = ChildEnvironment(options.env);
  AddListenVariables(options, envTexts);
  std::vector<char*> argv = NullTerminated(argvTexts);
  std::vector<char*> envp = NullTerminated(envTexts);

  int outPipe[2], errPipe[2], errorPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ExecChild(exe.c_str(), argv.data(), envp.data(), options.workDir.c_str(),
              options.ownProcessGroup, options.passFds,
              options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1], errPipe[1], errorPipe[1]);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(errorPipe[1]);

  int childError = 0;
  bool execFailed = pid > 0 && ::read(errorPipe[0], &childError, sizeof childError) > 0;
  ::close(errorPipe[0]);
  if (pid < 0 || execFailed) {
    ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(pid < 0 ? errno : childError);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    readerDone_ = true;
    return;
  }
  pid_ = pid;
  killTarget_ = options.ownProcessGroup ? -pid : pid;
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { ReadOutput(out, err); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !Reap(false)) {
    ::kill(killTarget_, SIGKILL);
    Reap(true);
  } else if (killTarget_ < -1) {
    ::kill(killTarget_, SIGKILL);  // what the child started may outlive it
  }
  StopReader(Clock::now() + std::chrono::seconds(5));
}

void ChildProcess::ReadOutput(int outFd, int errFd) {
  std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out_, &err_};
  int open = 2;
  while (open > 0) {
    {
      std::lock_guard lock(mutex_);
      if (stopReading_) break;
    }
    // A short poll lets StopReader end the loop when a grandchild keeps a pipe open.
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string chunk;
      bool more = Drain(fds[i].fd, chunk);
      std::lock_guard lock(mutex_);
      *sinks[i] += chunk;
      if (!more) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  std::lock_guard lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

bool ChildProcess::Reap(bool block) {
  if (reaped_) return true;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  reaped_ = result == pid_;
  return reaped_;
}

void ChildProcess::StopReader(Clock::time_point deadline) {
  if (!reader_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return readerDone_; });
    stopReading_ = true;
  }
  reader_.join();
}

std::string ChildProcess::Output(Stream stream) const {
  std::lock_guard lock(mutex_);
  return stream == Stream::kStdout ? out_ : err_;
}

std::optional<std::string> ChildProcess::WaitForLine(Stream stream, std::string_view needle,
                                                     std::chrono::milliseconds timeout) {
  const std::string& text = stream == Stream::kStdout ? out_ : err_;
  std::optional<std::string> found;
  size_t searched = 0;  // start of the first line not yet looked at
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    for (size_t end; (end = text.find('\n', searched)) != std::string::npos; searched = end + 1) {
      std::string line = text.substr(searched, end - searched);
      if (line.find(needle) != std::string::npos) {
        found = std::move(line);
        return true;
      }
    }
    return readerDone_;
  });
  return found;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !Reap(false)) ::kill(killTarget_, signal);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  Clock::time_point deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (pid_ > 0 && !Reap(false) && Clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (pid_ > 0 && !reaped_) {
    ADD_FAILURE() << "process " << pid_ << " still running after " << timeout.count()
                  << " ms; killed";
    result.timedOut = true;
    ::kill(killTarget_, SIGKILL);
    Reap(true);
  }
  StopReader(std::max(deadline, Clock::now() + std::chrono::seconds(1)));

  if (reaped_ && WIFEXITED(status_)) result.exitStatus = WEXITSTATUS(status_);
  if (reaped_ && WIFSIGNALED(status_)) result.termSignal = WTERMSIG(status_);
  result.out = Output(Stream::kStdout);
  result.err = Output(Stream::kStderr);
  return result;
}

ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ChildProcess child(exe, args, options);
  return child.Wait(options.timeout);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/cardbot-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Tests may leave directories without permissions behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::filesystem::path file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& path)
    : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0 || ::chdir(path.c_str()) != 0) {
    ADD_FAILURE() << "chdir " << path << ": " << std::strerror(errno);
  }
}

ScopedWorkingDir::~ScopedWorkingDir() {
  if (previous_ < 0) return;
  if (::fchdir(previous_) != 0) ADD_FAILURE() << "fchdir back: " << std::strerror(errno);
  ::close(previous_);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace support
