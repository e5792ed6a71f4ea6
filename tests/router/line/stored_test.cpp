// The webhook with a durable store, off an I/O thread and with a store of the test's own: what
// the store is handed for a body, the answer once it has decided, and which events then run.

#include "router/line/stored.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modules/config/config.hpp"
#include "router/line/line.hpp"
#include "router/line/signature.hpp"
#include "web/context.hpp"

namespace line {
namespace {

const std::string kSecret = "stored-secret";

// Keeps what it is handed and decides each body as the test says: stored with the events it
// names fresh, or not stored.
class DecidingStore final : public lineobj::EventStore {
 public:
  struct Handed {
    std::string destination;
    std::vector<std::string> ids;
    std::vector<std::string> jsons;
  };

  void Store(std::string_view destination, std::span<const lineobj::IncomingEvent> events,
             std::chrono::system_clock::time_point, Done done) override {
    Handed handed{std::string(destination), {}, {}};
    for (const lineobj::IncomingEvent& event : events) {
      handed.ids.emplace_back(event.id);
      handed.jsons.emplace_back(event.json);
    }
    bodies.push_back(handed);
    lineobj::StoredBody outcome;
    outcome.stored = stores;
    for (std::uint32_t i : fresh) {
      if (i >= handed.ids.size()) continue;
      outcome.fresh.push_back(i);
      outcome.keys.push_back({handed.destination, handed.ids[i], 0});
    }
    done(std::move(outcome));
  }
  bool MayStart(std::uint64_t) const override { return true; }
  bool Run(const lineobj::EventKey& key, std::shared_ptr<const lineobj::EventObject> event,
           unsigned run) override {
    runs.push_back(std::string(event->Type) + "#" + std::to_string(run) + "@" + key.id);
    return true;
  }
  void MarkDone(std::span<lineobj::EventKey> keys) override {
    for (const lineobj::EventKey& key : keys) marked.push_back(key.id);
  }
  bool FailedWithin(std::chrono::steady_clock::duration) const override { return false; }
  void NoteFailure() override {}
  lineobj::StoreFigures Figures() const override { return {}; }

  bool stores = true;
  std::vector<std::uint32_t> fresh;
  std::vector<Handed> bodies;
  std::vector<std::string> runs;
  std::vector<std::string> marked;
};

// Runs every task at once, as it is submitted.
class RunningExecutor final : public utils::Executor {
 public:
  void Submit(std::span<Task> tasks) override {
    for (Task& task : tasks) task();
  }
};

class StoredWebhookTest : public testing::Test {
 protected:
  void SetUp() override { config::CurrentConfig.Line.Secret = kSecret; }

  // The answer to a signed POST of `body` through the webhook's chain.
  std::pair<int, std::string> PostSigned(const std::string& body) {
    web::Request request;
    request.method = "POST";
    request.path = "/line";
    request.body = body;
    const std::string signature = *LineSignature(kSecret, body);
    request.headers.push_back({"X-Line-Signature", signature});
    web::Response response;
    const web::HandlersChain chain = WebhookChain(events_, &store_);
    web::Context ctx(request, response, chain);
    ctx.Next();
    return {response.status, response.body};
  }

  RunningExecutor events_;
  DecidingStore store_;
};

TEST_F(StoredWebhookTest, TheStoreGetsEachEventAsSentAndKeyedOnlyWithATextIdAndDestination) {
  const std::string first = R"({"type":"follow","webhookEventId":"E1"})";
  const std::string second = R"( {"webhookEventId":7, "type":"join"} )";
  store_.fresh = {0, 1};
  EXPECT_EQ(PostSigned(R"({"destination":"U1","events":[)" + first + ",null," + second + "]}"),
            std::make_pair(200, std::string(R"({"message":"success"})")));
  ASSERT_EQ(store_.bodies.size(), 1u);
  const DecidingStore::Handed& handed = store_.bodies[0];
  EXPECT_EQ(handed.destination, "U1");
  // The null entry is no event; the texts are the bytes of the body, white space aside.
  EXPECT_EQ(handed.ids, (std::vector<std::string>{"E1", ""}));
  EXPECT_EQ(handed.jsons, (std::vector<std::string>{first, R"({"webhookEventId":7, "type":"join"})"}));
  EXPECT_EQ(store_.runs, (std::vector<std::string>{"follow#1@E1", "join#1@"}));
  EXPECT_EQ(store_.marked, (std::vector<std::string>{"E1", ""}));

  // Without a destination as a text no id keys its event.
  PostSigned(R"({"destination":5,"events":[{"type":"a","webhookEventId":"E2"}]})");
  ASSERT_EQ(store_.bodies.size(), 2u);
  EXPECT_EQ(store_.bodies[1].ids, std::vector<std::string>{""});
}

TEST_F(StoredWebhookTest, OnlyTheFreshEventsRunAndABodyNotStoredIs503) {
  store_.fresh = {1};
  EXPECT_EQ(PostSigned(R"({"destination":"U1","events":[{"type":"seen","webhookEventId":"A"},)"
                       R"({"type":"new","webhookEventId":"B"}]})")
                .first,
            200);
  EXPECT_EQ(store_.runs, std::vector<std::string>{"new#1@B"});

  store_.stores = false;
  store_.runs.clear();
  EXPECT_EQ(PostSigned(R"({"destination":"U1","events":[{"type":"lost","webhookEventId":"C"}]})"),
            std::make_pair(503, std::string(R"({"message":"events not stored"})")));
  EXPECT_TRUE(store_.runs.empty());
  // A body without events has nothing to store: answered at once.
  store_.bodies.clear();
  EXPECT_EQ(PostSigned(R"({"destination":"U1","events":[]})").first, 200);
  EXPECT_TRUE(store_.bodies.empty());
}

}  // namespace
}  // namespace line
