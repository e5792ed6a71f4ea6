// The listening sockets a service manager passes (systemd's socket activation): a restart with
// the socket kept refuses no connection; the names say which socket is which; descriptors
// that cannot serve end the start, and variables meant for another process are ignored.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::seconds;
using testing::HasSubstr;

// A descriptor of the test's own, closed with it.
struct Fd {
  // Takes ownership of the descriptor. A negative value, from a socket that could not be made, is
  // kept but not closed.
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and by then the number may belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// A TCP or UDP socket bound to 127.0.0.1 on a port the system picks, listening when asked.
int LoopbackSocket(int type, bool listening) {
  // Close-on-exec keeps the descriptor from reaching a child by accident. The zeroed address below
  // leaves the port 0, which asks the system for a free one.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The failure recorded here is not fatal, so the caller still gets `fd`, which may be -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, SOMAXCONN) != 0)) {
    ADD_FAILURE() << "cannot make a socket";
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // The system gives the port in network byte order.
  return ntohs(address.sin_port);
}

// Gives the read end of a pipe, a valid descriptor that is no socket; the caller owns it.
int Pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  ::close(ends[1]);
  return ends[0];
}

// Without an answer the result is empty, so a comparison of its body fails with a readable
// message.
abuse::HttpAnswer Get(int port, const std::string& target) {
  abuse::RawClient client(static_cast<unsigned short>(port));
  client.Send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
  return client.ReadAnswer().value_or(abuse::HttpAnswer{});
}

// The database is made once for the suite, while each test has its own directory and so its own
// config.yml.
class SocketHandover : public testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = support::CreateDatabase(); }

  // A configuration directory with `extra` appended to the database settings of port `port`.
  std::string Config(int port, const std::string& extra = "") {
    // `extra` is joined to the YAML as it is, so it has to start with a top-level key and end its
    // own line.
    dir_.Write("config.yml", support::PgConfigYaml(db_, port, "handover-secret") + extra);
    return dir_.Path();
  }

  static inline std::string db_;
  support::TempDir dir_;
};

// Requests on fresh connections from a few threads until stopped; what became of them.
class SteadyLoad {
 public:
  explicit SteadyLoad(int port) {
    // The counters and `stop_` have initializers and are set before this body runs, so the threads
    // may use them at once.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this, port] { Run(port); });
  }
  ~SteadyLoad() { Stop(); }
  // May be called twice, as happens when a test stops the load and the destructor follows: the
  // cleared vector leaves nothing to join. A thread still joinable at its destruction would end
  // the test program.
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  std::atomic<int> answered = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> cut = 0;  // accepted, then no answer: the old process ended mid-request

 private:
  void Run(int port) {
    while (!stop_) {
      abuse::RawClient client(static_cast<unsigned short>(port));
      // A connection that waits in the socket's queue counts as connected, although no process has
      // accepted it yet. So `refused` stays 0 across a restart as long as the socket itself is
      // kept.
      if (!client.Connected()) {
        ++refused;
        continue;
      }
      client.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      std::optional<abuse::HttpAnswer> answer = client.ReadAnswer(std::chrono::seconds(10));
      // The condition selects which counter is incremented; an answer with another status than 200
      // counts as cut too.
      ++(answer && answer->status == 200 ? answered : cut);
    }
  }
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(SocketHandover, RestartsOnThePassedSocketUnderLoadRefuseNoConnection) {
  // The test holds this descriptor through all three processes. That keeps the socket listening
  // between them, and the system queues new connections until the next process accepts.
  Fd listener(LoopbackSocket(SOCK_STREAM, true));
  const int port = PortOf(listener.fd);
  const std::string dir = Config(0);
  // Starts before the first process, so the first requests wait in the queue. Declared after
  // `listener`, it is destroyed before it, so its threads are joined before the socket closes,
  // even when an assertion leaves the test early.
  SteadyLoad load(port);
  for (int restart = 0; restart < 3; ++restart) {
    support::ChildProcess child(support::kCardbotBin, {},
                                {.workDir = dir, .passFds = {listener.fd}});
    std::optional<std::string> line = child.WaitForLine(
        support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
    ASSERT_TRUE(line) << child.Output(support::Stream::kStderr);
    // The configuration says port 0, so this port can only come from the passed socket.
    EXPECT_EQ(*line, "Listening and serving HTTP on :" + std::to_string(port));
    // Serve a while, then end as a restart does.
    const int before = load.answered;
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    // Runs until 100 more answers have come, or for 10 seconds at most, so a process that serves
    // nothing fails the check below and does not hang the test.
    while (load.answered < before + 100 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(load.answered, before + 100) << "restart " << restart;
    // After the last, nobody would answer what waits in the socket's queue.
    if (restart == 2) load.Stop();
    child.Signal(SIGTERM);
    child.Wait(seconds(10));
  }
  EXPECT_EQ(load.refused, 0);
  // Three rounds of at least 100 answers.
  EXPECT_GE(load.answered, 300);
  RecordProperty("cut", load.cut.load());  // what a drain on SIGTERM mends, not this socket
}

// The monitor's socket is passed first here, the reverse of the order that applies without names
// (service on 3, monitor on 4). Ignoring the names would swap the two ports in the output and the
// answers.
TEST_F(SocketHandover, NamesSayWhichSocketIsWhichAndAConfiguredPortIsNotBound) {
  Fd monitor(LoopbackSocket(SOCK_STREAM, true));
  Fd service(LoopbackSocket(SOCK_STREAM, true));
  // A port with no listener, configured for both the service and the monitor; a process that bound
  // either one would be caught by the connection attempt at the end.
  const int taken = support::ClosedPort();
  const std::string dir = Config(taken, "monitor:\n  port: " + std::to_string(taken) + "\n");
  support::ChildProcess child(support::kCardbotBin, {},
                              {.workDir = dir,
                               .env = {{"LISTEN_FDNAMES", "monitor:service"}},
                               .passFds = {monitor.fd, service.fd}});
  const std::string service_port = std::to_string(PortOf(service.fd));
  const std::string monitor_port = std::to_string(PortOf(monitor.fd));
  ASSERT_TRUE(child.WaitForLine(support::Stream::kStderr, "Listening and serving", seconds(30)))
      << child.Output(support::Stream::kStderr);
  // Read after the listening line was seen, so the test relies on the warnings and the monitoring
  // line being written before it.
  const std::string err = child.Output(support::Stream::kStderr);
  // The part both warnings share. With 40001 configured and a socket on 40002 the first reads
  // "warning: port 40001 is not bound: the service manager passed a socket on port 40002".
  const std::string warning = " " + std::to_string(taken) +
                              " is not bound: the service manager passed a socket on port ";
  EXPECT_THAT(err, HasSubstr("warning: port" + warning + service_port + "\n"));
  EXPECT_THAT(err, HasSubstr("warning: monitor.port" + warning + monitor_port + "\n"));
  EXPECT_THAT(err, HasSubstr("Monitoring on http://127.0.0.1:" + monitor_port + "\n"));
  EXPECT_THAT(err, HasSubstr("Listening and serving HTTP on :" + service_port + "\n"));
  EXPECT_EQ(Get(std::stoi(service_port), "/").body, "Hello");
  EXPECT_EQ(Get(std::stoi(monitor_port), "/live").body, "live");
  // The configured port stayed free.
  abuse::RawClient elsewhere(static_cast<unsigned short>(taken));
  EXPECT_FALSE(elsewhere.Connected());
}

TEST_F(SocketHandover, ADescriptorThatCannotListenEndsTheStart) {
  struct Case {
    const char* what;
    // A function and not a descriptor, so that one is made per round of the loop and closed at the
    // round's end.
    std::function<int()> make;
    // The end of the expected message, which names what the descriptor turned out to be.
    const char* reason;
  };
  const Case cases[] = {
      {"pipe", Pipe, "a pipe"},
      {"udp", [] { return LoopbackSocket(SOCK_DGRAM, false); }, "a UDP socket"},
      {"tcp", [] { return LoopbackSocket(SOCK_STREAM, false); },
       "a TCP socket that does not listen"},
  };
  const std::string dir = Config(0);
  for (const Case& c : cases) {
    Fd fd(c.make());
    support::ProcessResult result =
        support::RunProcess(support::kCardbotBin, {}, {.workDir = dir, .passFds = {fd.fd}});
    EXPECT_EQ(result.exitStatus, 1) << c.what;
    // Passed descriptors are numbered from 3, after standard input, output and error, and without
    // names the first is the service's.
    EXPECT_EQ(result.err, std::string("inherited descriptor 3 (service) is not a listening TCP "
                                      "socket: ") + c.reason + "\n")
        << c.what;
  }
  // A second socket is the monitor's.
  Fd good(LoopbackSocket(SOCK_STREAM, true));
  // The good socket comes first, so the message must name descriptor 4: a usable service socket
  // does not excuse a bad one for the monitor.
  Fd bad(Pipe());
  support::ProcessResult second = support::RunProcess(
      support::kCardbotBin, {}, {.workDir = dir, .passFds = {good.fd, bad.fd}});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.err, "inherited descriptor 4 (monitor) is not a listening TCP socket: a pipe\n");
}

TEST_F(SocketHandover, VariablesMeantForAnotherProcessAreIgnored) {
  Fd pipe(Pipe());
  const std::string dir = Config(0);
  // Process id 1 cannot be this child's, so the variables are not for it. The pipe makes the
  // difference visible: a process that heeded them would end as in the test above, while this one
  // binds a port of its own and serves.
  support::ChildProcess child(
      support::kCardbotBin, {},
      {.workDir = dir, .env = {{"LISTEN_PID", "1"}}, .passFds = {pipe.fd}});
  std::optional<std::string> line =
      child.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :", seconds(30));
  ASSERT_TRUE(line) << child.Output(support::Stream::kStderr);
  EXPECT_EQ(Get(std::stoi(line->substr(line->rfind(':') + 1)), "/").body, "Hello");
}

}  // namespace

// systemd's own implementation of the protocol, as its socket units use it: the sockets
// named, the service started by the first connection, which waits in the queue and is served.
TEST_F(SocketHandover, SystemdsSocketActivationStartsAndServesTheService) {
  const std::string activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate.c_str(), X_OK) != 0) GTEST_SKIP() << activate << " is not installed";
  // Both ports are chosen beforehand because the activator, not the service, binds them. The
  // configuration's own ports are 0, so the numbers expected below can only come from the passed
  // sockets.
  const std::string service_port = std::to_string(support::ClosedPort());
  const std::string monitor_port = std::to_string(support::ClosedPort());
  const std::string dir = Config(0, "monitor:\n  port: 0\n");
  support::ChildProcess child(activate,
                              {"-l", "127.0.0.1:" + service_port, "-l",
                               "127.0.0.1:" + monitor_port, "--fdname=service:monitor",
                               support::kCardbotBin},
                              {.workDir = dir, .ownProcessGroup = true});
  // The monitor's address is the second one given, so its line shows that both sockets are open
  // before the first connection is made.
  ASSERT_TRUE(child.WaitForLine(support::Stream::kStderr, "Listening on 127.0.0.1:" + monitor_port,
                                seconds(10)))
      << child.Output(support::Stream::kStderr);
  // This has to come before the wait for the service's own line: the service does not run until a
  // connection arrives, so waiting first would time out.
  EXPECT_EQ(Get(std::stoi(service_port), "/").body, "Hello");
  ASSERT_TRUE(child.WaitForLine(support::Stream::kStderr, "Listening and serving HTTP on :",
                                seconds(30)));
  EXPECT_EQ(Get(std::stoi(monitor_port), "/live").body, "live");
  const std::string err = child.Output(support::Stream::kStderr);
  EXPECT_THAT(err, HasSubstr("Monitoring on http://127.0.0.1:" + monitor_port + "\n"));
  EXPECT_THAT(err, HasSubstr("Listening and serving HTTP on :" + service_port + "\n"));
}
