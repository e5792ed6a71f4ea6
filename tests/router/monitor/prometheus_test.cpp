// A real Prometheus server on loopback scrapes the monitoring listener: what its query API
// shows is what the service did.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "router/monitor/monitor_client.hpp"
#include "utils/text.hpp"

namespace {

using monitor_test::Ask;
using std::chrono::seconds;

// The executable `name` on PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The value of the one series that an instant `query` yields, or none while it yields none.
std::optional<std::string> QueryValue(int prometheus_port, const std::string& query) {
  abuse::HttpAnswer answer =
      Ask(prometheus_port, "GET", "/api/v1/query?query=" + utils::PercentEncode(query));
  if (answer.status != 200) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(answer.body, ec);
  if (ec) return std::nullopt;
  const boost::json::value* result = body.find_pointer("/data/result", ec);
  if (result == nullptr || !result->is_array() || result->as_array().size() != 1) {
    return std::nullopt;
  }
  const boost::json::value* value = result->as_array()[0].find_pointer("/value/1", ec);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Asks `query` until it yields `want` or `within` passes; the last value ("none" for none).
std::string AwaitValue(int prometheus_port, const std::string& query, const std::string& want,
                       std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string last = "none";
  while (std::chrono::steady_clock::now() < deadline) {
    last = QueryValue(prometheus_port, query).value_or("none");
    if (last == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

TEST(MonitorPrometheus, ARealServerScrapesWhatTheServiceDid) {
  const std::string prometheus = OnPath("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus is missing: run scripts/install-deps as root";
  const int monitor_port = support::ClosedPort();
  monitor_test::Service service(
      support::PgConfigYaml(support::CreateDatabase(), 0, "prometheus-secret") +
      monitor_test::MonitorSection(monitor_port));
  ASSERT_NE(service.port, 0) << service.Err();
  constexpr int kHellos = 7;
  for (int i = 0; i < kHellos; ++i) ASSERT_EQ(Ask(service.port, "GET", "/").body, "Hello");

  // Prometheus scrapes the listener every second.
  support::TempDir prometheus_dir;
  prometheus_dir.Write("prometheus.yml",
                       "global:\n  scrape_interval: 1s\n"
                       "scrape_configs:\n  - job_name: cardbot\n    static_configs:\n"
                       "      - targets: ['127.0.0.1:" +
                           std::to_string(monitor_port) + "']\n");
  const int prometheus_port = support::ClosedPort();
  support::ChildProcess server(
      prometheus, {"--config.file=" + prometheus_dir.Path() + "/prometheus.yml",
                   "--storage.tsdb.path=" + prometheus_dir.Path() + "/data",
                   "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});

  EXPECT_EQ(AwaitValue(prometheus_port, "up{job=\"cardbot\"}", "1", seconds(60)), "1")
      << server.Output(support::Stream::kStderr);
  // The request counter it stored is what this test sent.
  const std::string hellos = R"(cardbot_http_requests_total{job="cardbot",route="/",code="200"})";
  EXPECT_EQ(AwaitValue(prometheus_port, hellos, std::to_string(kHellos), seconds(10)),
            std::to_string(kHellos));
}

}  // namespace
