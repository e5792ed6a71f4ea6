// The monitoring port of the real executable beside a crowd: connections that send nothing and
// scrapers that ask for /metrics back to back. A load balancer's probe must still be answered
// within a second, or it takes a healthy replica out (and a liveness probe restarts it).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "router/monitor/monitor_client.hpp"
#include "web/server_settings.hpp"

namespace {

using monitor_test::Ask;
using monitor_test::MonitorSection;
using monitor_test::Service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A non-blocking connection attempt to 127.0.0.1:`port`; -1 when no socket could be had.
int ConnectTo(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// The crowd, on one thread of its own: `silent` connections that never send a byte, each opened
// again as soon as the server closes it, and `scrapers` connections that send GET /metrics, read
// the whole answer and send the next at once (a connection the server closes is opened again).
class Crowd {
 public:
  Crowd(int port, int silent, int scrapers) : port_(port) {
    for (int i = 0; i < silent + scrapers; ++i) {
      peers_.push_back({ConnectTo(port), i >= silent, false, {}});
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const Peer& peer : peers_) ::close(peer.fd);
  }

  std::uint64_t Scrapes() const { return scrapes_; }
  std::uint64_t Reopened() const { return reopened_; }

 private:
  struct Peer {
    int fd;
    bool scraper;
    bool asked;  // a scrape was sent and its answer is awaited
    std::string pending;
  };
  static constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";

  void Reopen(Peer& peer) {
    ::close(peer.fd);
    peer = {ConnectTo(port_), peer.scraper, false, {}};
    ++reopened_;
  }

  // Reads what came; false once the server has closed the connection.
  bool Read(Peer& peer) {
    char buffer[65536];
    for (;;) {
      ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        peer.pending.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void Serve(Peer& peer, short events) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
      if (!Read(peer)) return Reopen(peer);
      while (abuse::TakeAnswer(peer.pending)) {
        ++scrapes_;
        peer.asked = false;
      }
    }
    if (peer.scraper && !peer.asked && (events & POLLOUT)) {
      if (::send(peer.fd, kScrape.data(), kScrape.size(), MSG_NOSIGNAL) < 0) return Reopen(peer);
      peer.asked = true;
    }
  }

  void Run() {
    std::vector<pollfd> waits(peers_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        const Peer& peer = peers_[i];
        waits[i] = {peer.fd, short(POLLIN | (peer.scraper && !peer.asked ? POLLOUT : 0)), 0};
      }
      if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (waits[i].revents != 0) Serve(peers_[i], waits[i].revents);
      }
    }
  }

  const int port_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> scrapes_ = 0;
  std::atomic<std::uint64_t> reopened_ = 0;
  std::thread thread_;
};

struct CrowdCase {
  const char* name;
  int silent;
  int scrapers;
};

class MonitorCrowd : public testing::TestWithParam<CrowdCase> {};

TEST_P(MonitorCrowd, EveryProbeIsAnsweredWithinASecond) {
  const CrowdCase& crowd = GetParam();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 4096) GTEST_SKIP() << "the open-file limit is below 4096";
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int monitor_port = support::ClosedPort();
  Service service(support::PgConfigYaml(support::CreateDatabase(), 0, "crowd-secret") +
                  MonitorSection(monitor_port));
  ASSERT_NE(service.port, 0) << service.Err();

  Crowd others(monitor_port, crowd.silent, crowd.scrapers);
  std::this_thread::sleep_for(500ms);  // the crowd in place before the first probe
  // Probes as a load balancer sends them, each on a new connection: past the head time-out of
  // the first silent connections, so that their replacements are probed beside too.
  int slow = 0;
  int probes = 0;
  Clock::duration longest{0};
  for (const auto until = Clock::now() + 8s; Clock::now() < until; ++probes) {
    const char* path = probes % 2 == 0 ? "/live" : "/ready";
    const Clock::time_point start = Clock::now();
    abuse::HttpAnswer answer = Ask(monitor_port, "GET", path, "", "", 1s);
    const Clock::duration took = Clock::now() - start;
    longest = std::max(longest, took);
    if (answer.status != 200 || took > 1s) {
      ++slow;
      ADD_FAILURE() << path << " probe " << probes << ": " << answer.status << " " << answer.body
                    << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slow, 0) << "of " << probes << " probes; longest "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                     << " ms";
  std::printf("%d probes, longest %lld ms, %llu scrapes, %llu reopened\n", probes,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
              static_cast<unsigned long long>(others.Scrapes()),
              static_cast<unsigned long long>(others.Reopened()));
  // The crowd was there throughout: the scrapers were answered, and the silent ones were cut.
  EXPECT_GT(others.Scrapes(), 1000u);
  if (crowd.silent > 0) {
    EXPECT_GT(others.Reopened(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Crowds, MonitorCrowd,
                         testing::Values(CrowdCase{"Scrapers", 0, 64},
                                         CrowdCase{"SilentAndScrapers", 600, 64}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
