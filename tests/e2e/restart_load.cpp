/*
 * Measures a service restart from the client's side, and starts and watches the service processes
 * involved. Each WebhookLoad thread runs one connection in a loop and records every request's fate
 * in its own tally; Counts sums the tallies, and Stop joins the threads first. SocketKeeper holds
 * a listening socket open across children, so connections made between two of them wait in its
 * queue. Both ways of starting a child go through Spawn, which prepares argv and the environment
 * before fork and leaves ExecChild only descriptor work and execve.
 */
#include "e2e/restart_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "e2e/raw_client.hpp"

extern char** environ;

namespace restart {
namespace {

using Clock = std::chrono::steady_clock;
using abuse::RawClient;

// argv or envp for execve, built before fork: a child of a process with threads may not
// allocate.
struct CStrings {
  // The pointers are taken after the strings have reached their final place. Copying a CStrings
  // would leave the copy's pointers aimed at the original's strings.
  explicit CStrings(std::vector<std::string> items) : strings(std::move(items)) {
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

CStrings Argv(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  return CStrings(std::move(all));
}

// The environment less the socket-activation variables meant for this process.
std::vector<std::string> EnvironmentWithoutListenVariables() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LISTEN_", 7) != 0) env.emplace_back(*entry);
  }
  return env;
}

// Writes `value` in decimal at `out` (room for 20 digits), with no allocation.
void WriteDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are then copied back in reverse: 407 is stored as 7, 0, 4.
  // The do loop runs once even for 0, which gives "0".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// In the child after fork: standard streams, then the socket (or none) at descriptor 3.
[[noreturn]] void ExecChild(const CStrings& argv, CStrings& envp, int outFd, int errFd,
                            int socketFd, char* listenPid) {
  // The parent may block signals it waits for; the service must get them as usual.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  // The standard streams are already in place here, because dup2 onto 3 replaces whatever sits
  // there, which may be outFd or errFd.
  if (socketFd >= 0) {
    // dup2 clears close-on-exec on the new descriptor, but does nothing when both numbers are
    // equal, so a socket already at 3 needs its flag cleared by hand or execve would close it.
    if (socketFd == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(socketFd, 3);
    }
    // Only the child knows its pid, and execve keeps it, so the value goes into the prepared
    // environment entry here.
    WriteDecimal(listenPid, static_cast<long>(::getpid()));
  }
  ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
  ::_exit(127);
}

// Returns the child's pid, or -1 when fork fails. A failed execve shows only later, as exit status
// 127.
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, int outFd, int errFd,
            int socketFd) {
  CStrings argv = Argv(exe, args);
  std::vector<std::string> env = EnvironmentWithoutListenVariables();
  std::size_t pid_entry = env.size();
  if (socketFd >= 0) {
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back("LISTEN_FDNAMES=service");
    pid_entry = env.size();
    // The 24 zero bytes reserve room for the pid, so that the child can fill it in without
    // allocating.
    env.emplace_back("LISTEN_PID=" + std::string(24, '\0'));
  }
  CStrings envp(std::move(env));
  char* listen_pid =
      socketFd >= 0 ? envp.pointers[pid_entry] + std::strlen("LISTEN_PID=") : nullptr;
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(argv, envp, outFd, errFd, socketFd, listen_pid);
  return pid;
}

}  // namespace

LoadCounts& LoadCounts::operator+=(const LoadCounts& other) {
  sent += other.sent;
  answered200 += other.answered200;
  otherStatus += other.otherStatus;
  cut += other.cut;
  timedOut += other.timedOut;
  refused += other.refused;
  return *this;
}

std::string LoadCounts::Line() const {
  std::ostringstream line;
  line << "sent=" << sent << " answered200=" << answered200 << " other_status=" << otherStatus
       << " cut=" << cut << " timed_out=" << timedOut << " refused=" << refused
       << " failed=" << Failed();
  return line.str();
}

std::string WebhookRequest(const std::string& body, const std::string& signature) {
  return "POST /line HTTP/1.1\r\nHost: cardbot\r\nContent-Type: application/json; charset=utf-8\r\n"
         "X-Line-Signature: " +
         signature + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One thread writes each tally; the fields are atomic so that Counts can read them while the load
// runs.
struct WebhookLoad::Tally {
  std::atomic<std::uint64_t> sent{0}, answered200{0}, otherStatus{0}, cut{0}, timedOut{0},
      refused{0};
};

WebhookLoad::WebhookLoad(LoadPlan plan) : plan_(std::move(plan)) {
  std::chrono::nanoseconds period{0};
  if (plan_.requestsPerSecond > 0) {
    // The rate is shared out: 50 connections at 200 requests per second give each a period of 250
    // ms, and their starts lie 5 ms apart.
    period = std::chrono::nanoseconds(
        static_cast<long long>(1e9 * plan_.connections / plan_.requestsPerSecond));
  }
  // All tallies exist before the first thread starts, since the threads index the vector and it
  // must not grow under them.
  for (int i = 0; i < plan_.connections; ++i) tallies_.push_back(std::make_unique<Tally>());
  for (int i = 0; i < plan_.connections; ++i) {
    threads_.emplace_back([this, i, period] {
      // Spread the connections' timers over the period, as independent clients' fall.
      std::this_thread::sleep_for(period * i / plan_.connections);
      RunConnection(*tallies_[i], period);
    });
  }
}

WebhookLoad::~WebhookLoad() { Stop(); }

void WebhookLoad::RunConnection(Tally& tally, std::chrono::nanoseconds period) {
  std::optional<RawClient> client;
  Clock::time_point next = Clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    if (period.count() > 0) {
      std::this_thread::sleep_until(next);
      // The due time advances by a fixed step, so a slow answer delays requests but drops none.
      // With a period of 100 ms and an answer after 350 ms, the three requests due at 100, 200 and
      // 300 follow back to back.
      next += period;
    }
    // A connection the server closed while it waited is not used for another request: a
    // client that wrote into it would count a request the server never saw.
    if (client && client->WaitForClose(RawClient::Timeout(0))) client.reset();
    if (!client) {
      client.emplace(plan_.port);
      if (!client->Connected()) {
        client.reset();
        ++tally.refused;
        // Without a timer, refused attempts would spin; with one, the period already paces them.
        if (period.count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    }
    ++tally.sent;
    Clock::time_point sent_at = Clock::now();
    std::optional<abuse::HttpAnswer> answer;
    if (client->Send(plan_.request)) answer = client->ReadAnswer(plan_.answerTimeout);
    if (!answer) {
      // ReadAnswer returns none for a lost connection and for a time-out alike, so the elapsed
      // time tells them apart. The connection is dropped in both cases, or a late answer could be
      // taken for the next request's.
      ++(Clock::now() - sent_at >= plan_.answerTimeout ? tally.timedOut : tally.cut);
      client.reset();
      continue;
    }
    ++(answer->status == 200 ? tally.answered200 : tally.otherStatus);
    if (answer->SaysClose()) client.reset();
  }
}

// The fields are read one after another, so they are sure to add up only once the threads have
// ended.
LoadCounts WebhookLoad::Counts() const {
  LoadCounts counts;
  for (const auto& t : tallies_) {
    counts += {.sent = t->sent,
               .answered200 = t->answered200,
               .otherStatus = t->otherStatus,
               .cut = t->cut,
               .timedOut = t->timedOut,
               .refused = t->refused};
  }
  return counts;
}

// The flag is checked once per round, so this may wait out a timer period as well as a request.
// Joined threads are skipped, which lets the destructor call it again.
LoadCounts WebhookLoad::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return Counts();
}

SocketKeeper::SocketKeeper(unsigned short port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Release();
    return;
  }
  port_ = ntohs(address.sin_port);
}

SocketKeeper::~SocketKeeper() { Release(); }

// Can be called repeatedly; port_ keeps its number, while StartChild returns -1 from then on.
void SocketKeeper::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

pid_t SocketKeeper::StartChild(const std::string& exe, const std::vector<std::string>& args,
                               int outFd, int errFd) const {
  return fd_ < 0 ? -1 : Spawn(exe, args, outFd, errFd, fd_);
}

pid_t StartPlainChild(const std::string& exe, const std::vector<std::string>& args, int outFd,
                      int errFd) {
  return Spawn(exe, args, outFd, errFd, -1);
}

std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  // A result of 0 means the child still runs. The state is checked before the deadline, so even a
  // zero time-out notices a child that has already ended.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

std::string EndText(std::optional<int> status) {
  if (!status) return "killed";
  // SIGKILL sent by someone else reads "137" (128 + 9), which keeps it distinct from "killed".
  if (WIFSIGNALED(*status)) return std::to_string(128 + WTERMSIG(*status));
  return std::to_string(WEXITSTATUS(*status));
}

int OpenForAppend(const std::string& path) {
  // Appending lets successive children share one log without overwriting it. Close-on-exec affects
  // only this descriptor, not the copies a child gets as its output.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

bool AnswersRoot(unsigned short port, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    RawClient client(port);
    if (client.Connected() && client.Send("GET / HTTP/1.1\r\nHost: cardbot\r\n\r\n")) {
      std::optional<abuse::HttpAnswer> answer = client.ReadAnswer(RawClient::Timeout(500));
      if (answer && answer->status == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Serves(pid_t pid, unsigned short port, std::chrono::milliseconds timeout) {
  for (Clock::time_point deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    // Short slices of 200 ms let the loop notice between them that the child has ended.
    if (AnswersRoot(port, std::chrono::milliseconds(200))) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  }
  return false;
}

std::uint64_t CountInFile(const std::string& path, const std::string& needle) {
  std::ifstream file(path, std::ios::binary);
  std::uint64_t count = 0;
  std::string window;  // the unsearched tail of the last chunk, then the next chunk
  char chunk[1 << 16];
  // The last, short read fails but still delivers bytes, hence the gcount check.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    window.append(chunk, static_cast<std::size_t>(file.gcount()));
    std::size_t at = 0;
    for (std::size_t hit = window.find(needle); hit != std::string::npos;
         hit = window.find(needle, at)) {
      ++count;
      // Matches do not overlap: "aa" occurs twice in "aaaa".
      at = hit + needle.size();
    }
    // Keep what could still be the start of a needle cut by the chunk's end.
    std::size_t keep = std::min(window.size() - at, needle.size() - 1);
    window.erase(0, window.size() - keep);
  }
  return count;
}

}  // namespace restart
