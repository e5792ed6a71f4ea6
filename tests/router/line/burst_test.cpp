// A burst of webhooks whose per-event work is slow, over loopback, on one I/O thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/config/config.hpp"
#include "router/line/line.hpp"
#include "router/line/signature.hpp"
#include "support/background_server.hpp"
#include "support/test_client.hpp"
#include "web/io_thread.hpp"

namespace line {
namespace {

using std::chrono::milliseconds;

// The service's executor with every task made to take a millisecond first. It notes how many
// tasks wait on the thread's loop each time a Submit returns, the only moment the queue grows.
class SlowEvents final : public utils::Executor {
 public:
  explicit SlowEvents(std::size_t bound) : inner_(bound) {}

  void Submit(std::vector<Task> tasks) override {
    for (Task& task : tasks) {
      task = [this, task = std::move(task)] {
        std::this_thread::sleep_for(milliseconds(1));
        ++started_;
        task();
      };
    }
    submitted_ += static_cast<int>(tasks.size());
    inner_.Submit(std::move(tasks));
    most_waiting_ = std::max(most_waiting_.load(), submitted_.load() - started_.load());
  }

  int Started() const { return started_; }
  int MostWaiting() const { return most_waiting_; }

 private:
  web::IoThreadExecutor inner_;
  std::atomic<int> submitted_ = 0;
  std::atomic<int> started_ = 0;
  std::atomic<int> most_waiting_ = 0;
};

std::string SignedWebhook(int events) {
  std::string body = R"({"events":[)";
  for (int i = 0; i < events; ++i) body += std::string(i == 0 ? "" : ",") + R"({"type":"message"})";
  body += "]}";
  return "POST /line HTTP/1.1\r\nHost: burst\r\nX-Line-Signature: " +
         *LineSignature(config::CurrentConfig.Line.Secret, body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every connection is open and idle before the burst, so that all its webhooks arrive while
// the thread is busy with the first one's tasks: the queue reaches its bound, the request path
// runs the tasks that do not fit, every answer still comes and every event still runs.
TEST(WebhookBurst, LeavesAtMostTheBoundQueuedAndRunsEveryEvent) {
  constexpr int kConnections = 48;
  constexpr int kEvents = 5;
  constexpr int kBound = 16;
  config::CurrentConfig.Line.Secret = "burst secret";
  SlowEvents events(kBound);
  web::Engine engine;
  Register(engine, events);
  web::ServerSettings settings;
  settings.threads = 1;
  auto server = support::BackgroundServer::Start(engine, settings);
  ASSERT_TRUE(server.ok()) << server.error().text;

  std::vector<std::unique_ptr<webtest::RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<webtest::RawConnection>((*server)->Port()));
    clients.back()->Send("GET /ready HTTP/1.1\r\nHost: burst\r\n\r\n");
    ASSERT_NE(clients.back()->ReceiveAnswer().find("404"), std::string::npos);
  }
  const std::string request = SignedWebhook(kEvents);
  for (auto& client : clients) client->Send(request);
  for (auto& client : clients) {
    EXPECT_EQ(client->ReceiveAnswer().substr(0, 15), "HTTP/1.1 200 OK");
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events.Started() < kConnections * kEvents && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(events.Started(), kConnections * kEvents);
  EXPECT_EQ(events.MostWaiting(), kBound);
}

}  // namespace
}  // namespace line
