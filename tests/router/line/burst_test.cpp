// A burst of webhooks whose per-event work is slow, over loopback, on one I/O thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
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
// tasks wait on the thread's loop each time a Submit returns, the only moment the queue grows,
// whether a task ever ran inside a Submit, and the order in which the bodies' tasks start.
class SlowEvents final : public utils::Executor {
 public:
  void Submit(std::span<Task> tasks) override {
    const int body = bodies_++;
    for (Task& task : tasks) {
      task = [this, body, task = std::move(task)]() mutable {
        std::this_thread::sleep_for(milliseconds(1));
        if (in_submit_) ran_inside_submit_ = true;
        if (started_bodies_.empty() || started_bodies_.back() != body) {
          started_bodies_.push_back(body);
        }
        ++started_;
        task();
      };
    }
    submitted_ += static_cast<int>(tasks.size());
    in_submit_ = true;
    inner_.Submit(tasks);
    in_submit_ = false;
    most_waiting_ = std::max(most_waiting_.load(), submitted_.load() - started_.load());
  }

  int Started() const { return started_; }
  int MostWaiting() const { return most_waiting_; }
  bool RanInsideSubmit() const { return ran_inside_submit_; }
  // Read once every task has started: the I/O thread wrote it before.
  const std::vector<int>& StartedBodies() const { return started_bodies_; }

 private:
  web::IoThreadExecutor inner_;
  int bodies_ = 0;          // the I/O thread's alone
  bool in_submit_ = false;  // the I/O thread's alone
  std::vector<int> started_bodies_;
  std::atomic<bool> ran_inside_submit_ = false;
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
// the thread is busy with the first one's tasks: the queue reaches its bound, and the thread's
// connections read no further webhook until it has room, so that at most one body beyond the
// bound waits. No task runs inside a request, the bodies' tasks start in the order the bodies
// came, every answer still comes and every event still runs.
TEST(WebhookBurst, PushesBackAtTheBoundAndRunsEveryEventInOrder) {
  constexpr int kConnections = 48;
  constexpr int kEvents = 5;
  constexpr int kBound = 16;
  config::CurrentConfig.Line.Secret = "burst secret";
  SlowEvents events;
  web::Engine engine;
  Register(engine, events);
  web::ServerSettings settings;
  settings.threads = 1;
  settings.task_bound = kBound;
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
  ASSERT_EQ(events.Started(), kConnections * kEvents);
  EXPECT_FALSE(events.RanInsideSubmit());
  EXPECT_GE(events.MostWaiting(), kBound);
  EXPECT_LT(events.MostWaiting(), kBound + kEvents);
  std::vector<int> in_order(kConnections);
  for (int i = 0; i < kConnections; ++i) in_order[i] = i;
  EXPECT_EQ(events.StartedBodies(), in_order);
}

}  // namespace
}  // namespace line
