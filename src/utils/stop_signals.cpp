#include "utils/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "utils/log.hpp"

namespace utils {

NoSignalsHere::NoSignalsHere() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before_);
}

NoSignalsHere::~NoSignalsHere() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
namespace {

constexpr std::array<int, 3> kStopSignals{SIGTERM, SIGINT, SIGHUP};

// The stop signals whose disposition is not "ignore": one that was ignored at start stays so,
// since a blocked signal is queued even when its disposition would discard it.
sigset_t WatchedSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, signal);
  }
  return watched;
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

StopSignals::StopSignals(Handlers handlers) : handlers_(std::move(handlers)) {
  const sigset_t watched = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  signal_fd_ = ::signalfd(-1, &watched, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) Fatal("stop signals: cannot wait for them");
  waiter_ = std::thread([this] { Wait(); });
}

StopSignals::~StopSignals() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  waiter_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

int StopSignals::Next(int timeout_ms) {
  std::array<pollfd, 2> fds{{{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return 0;
    if (ready < 0 || fds[1].revents != 0) return -1;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) == sizeof info)
      return static_cast<int>(info.ssi_signo);
  }
}

void StopSignals::Wait() {
  const int first = Next(-1);
  if (first <= 0) return;
  received_ = first;
  const auto bound = handlers_.stop(first);
  const int second = Next(static_cast<int>(bound.count()));
  if (second < 0) return;
  if (second == 0) {
    LogLine("stop not done within " + std::to_string(bound.count()) + " ms: ending at once");
  } else {
    LogLine(SignalName(second) + " during the stop: ending at once");
  }
  handlers_.now();
  EndBy(second == 0 ? first : second);
}

void StopSignals::EndBy(int signal) {
  // Other threads still run: no exit handlers, no static destructors.
  if (::getpid() == 1) std::_Exit(128 + signal);
  // The signal is blocked on this thread: raised, it waits there until it is let through.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  for (;;) ::pause();
}

}  // namespace utils
