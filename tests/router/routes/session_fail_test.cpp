// The service's engine and routes over a connection whose stream fails each of its operations in
// turn (support/failing_session.hpp), with a signed webhook among the requests.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "modules/config/config.hpp"
#include "router/line/signature.hpp"
#include "router/routes/routes.hpp"
#include "support/failing_session.hpp"
#include "support/stdout_capture.hpp"

namespace {

constexpr std::size_t kEvents = 3;

std::string SignedWebhook(const std::string& secret) {
  std::string body = R"({"events":[)";
  for (std::size_t i = 0; i < kEvents; ++i) {
    body += std::string(i == 0 ? "" : ",") + R"({"type":"message"})";
  }
  body += "]}";
  return "POST /line HTTP/1.1\r\nHost: x\r\nX-Line-Signature: " +
         *line::LineSignature(secret, body) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The channel secret for the test's webhooks, and the one before back afterwards.
class WithSecret {
 public:
  explicit WithSecret(std::string secret)
      : before_(std::exchange(config::CurrentConfig.Line.Secret, std::move(secret))) {}
  ~WithSecret() { config::CurrentConfig.Line.Secret = std::move(before_); }
  WithSecret(const WithSecret&) = delete;
  WithSecret& operator=(const WithSecret&) = delete;

 private:
  std::string before_;
};

// Whatever operation fails, the service's chain runs for every request read whole, and the events
// of a webhook read whole all run, once, also after its connection has ended; nothing is kept.
TEST(ServiceSessionFailures, AWebhookReadWholeRunsEachEventOnceWhicheverOperationFails) {
  const WithSecret secret("fail-count secret");
  constexpr std::size_t kWebhook = 3;  // its place in the conversation, from 0
  webtest::ChainsAndTasks ran(kWebhook, kEvents);
  auto engine = routes::NewEngine();
  engine->Use(ran.CountChain());
  routes::SetRoutes(*engine, ran.tasks);
  web::ServerSettings settings;
  settings.task_bound = kEvents - 1;  // the webhook fills its thread's queue
  // The liveness probe, a pipelined pair, then the webhook with a request held back behind it.
  const std::vector<webtest::Stage> conversation = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"},
      {SignedWebhook(config::CurrentConfig.Line.Secret),
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  const testing_support::StdoutCapture access_log;  // out of the test's own output
  webtest::FailEachOperationInTurn(*engine, settings, conversation, {.read = 7, .write = 11}, ran);
}

}  // namespace
