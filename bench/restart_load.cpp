// restart-load: the load and the service manager of bench/run's restart scenario.
//
//   restart-load --port P --connections C [--rate R] --seconds S --body FILE --signature SIG
//                [--keep-socket EXE --config FILE --restarts N --stdout FILE --stderr FILE]
//   restart-load --count TEXT FILE...
//
// The first form sends signed webhook bodies to 127.0.0.1:P for S seconds, closed loop (C
// requests always in flight) or open loop at R requests/s in all, and prints one line,
// "RESULT sent=N answered200=N other_status=N cut=N timed_out=N refused=N failed=N ..."; SIGTERM
// or SIGINT ends the load sooner, with the same line.
// With --keep-socket it binds P itself, starts EXE -config FILE with the socket handed over as
// a service manager hands it (descriptor 3, LISTEN_FDS=1, LISTEN_PID) and, N times at even
// intervals during the load, sends the child SIGTERM, waits for its end and starts the next one
// at once; the line then says whether the executable took the socket (socket=kept) or, as one
// that binds its own port must, got it released first and bound the port itself (socket=own).
// The children's output is appended to the two files. The second form prints how often TEXT
// occurs in the files together (the per-event task lines have no line break).

#include "e2e/restart_load.hpp"
#include "tool.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "restart-load: %s\n", text.c_str());
  std::exit(1);
}

std::map<std::string, std::string> ParseOptions(int argc, char** argv) {
  return benchtool::ParseOptions("restart-load", argc, argv);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int OpenForAppend(const std::string& path) {
  int fd = restart::OpenForAppend(path);
  if (fd < 0) Fail("cannot open " + path);
  return fd;
}

std::string Need(const std::map<std::string, std::string>& options, const std::string& name) {
  auto found = options.find(name);
  if (found == options.end()) Fail("--" + name + " is needed");
  return found->second;
}

// One cardbot after another on a kept socket, restarted on request.
class Restarter {
 public:
  Restarter(const std::map<std::string, std::string>& options, unsigned short port)
      : keeper_(port),
        exe_(Need(options, "keep-socket")),
        args_{"-config", Need(options, "config")},
        out_(OpenForAppend(Need(options, "stdout"))),
        err_(OpenForAppend(Need(options, "stderr"))) {
    if (keeper_.Port() == 0) Fail("cannot bind port " + std::to_string(port));
    child_ = keeper_.StartChild(exe_, args_, out_, err_);
    if (restart::Serves(child_, port, 10s)) return;
    // An executable that binds its own port fails on the port the parent holds.
    keeper_.Release();
    kept_ = false;
    child_ = restart::StartPlainChild(exe_, args_, out_, err_);
    if (!restart::Serves(child_, port, 10s))
      Fail("the executable does not serve on port " + std::to_string(port));
  }

  // SIGTERM, the child's end, and the next child at once, as `systemctl restart` does.
  void Restart() {
    Stop();
    child_ = kept_ ? keeper_.StartChild(exe_, args_, out_, err_)
                   : restart::StartPlainChild(exe_, args_, out_, err_);
  }

  void Stop() {
    Clock::time_point signalled = Clock::now();
    ::kill(child_, SIGTERM);
    std::optional<int> status = restart::WaitChild(child_, 30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    stop_ms_ = std::max(stop_ms_, static_cast<long long>(took.count()));
    statuses_ += (statuses_.empty() ? "" : ",") + restart::EndText(status);
  }

  std::string Line() const {
    return std::string(" socket=") + (kept_ ? "kept" : "own") + " exit_statuses=" + statuses_ +
           " longest_stop_ms=" + std::to_string(stop_ms_);
  }

 private:
  restart::SocketKeeper keeper_;
  std::string exe_;
  std::vector<std::string> args_;
  int out_;
  int err_;
  pid_t child_ = -1;
  bool kept_ = true;
  std::string statuses_;
  long long stop_ms_ = 0;
};

int Count(int argc, char** argv) {
  if (argc < 4) Fail("--count needs a text and files");
  std::uint64_t total = 0;
  for (int i = 3; i < argc; ++i) total += restart::CountInFile(argv[i], argv[2]);
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--count") return Count(argc, argv);
  std::map<std::string, std::string> options = ParseOptions(argc, argv);
  restart::LoadPlan plan;
  plan.port = static_cast<unsigned short>(std::stoi(Need(options, "port")));
  plan.connections = std::stoi(Need(options, "connections"));
  plan.requestsPerSecond = options.count("rate") ? std::stod(options["rate"]) : 0;
  plan.request =
      restart::WebhookRequest(ReadFile(Need(options, "body")), Need(options, "signature"));
  const auto seconds = std::chrono::seconds(std::stoi(Need(options, "seconds")));

  std::optional<Restarter> restarter;
  int restarts = 0;
  if (options.count("keep-socket")) {
    restarter.emplace(options, plan.port);
    restarts = std::stoi(Need(options, "restarts"));
  }
  // Blocked before the load's threads start, so that only the wait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Clock::time_point start = Clock::now();
  restart::WebhookLoad load(plan);
  for (int k = 1; k <= restarts; ++k) {
    std::this_thread::sleep_until(start + seconds * k / (restarts + 1));
    restarter->Restart();
  }
  benchtool::WaitForStopSignal(start + seconds, stop_signals);
  restart::LoadCounts counts = load.Stop();
  std::string extra;
  if (restarter) {
    restarter->Stop();
    extra = restarter->Line();
  }
  std::printf("RESULT %s%s\n", counts.Line().c_str(), extra.c_str());
  return 0;
}
