#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lineobj/lineobj.hpp"
#include "utils/worker_pool.hpp"

namespace lineobj {
namespace {

// A body whose texts are its own: the type and the user differ from every other `n`, and are too
// long for a text to hold in place.
std::string BodyNumbered(int n) {
  const std::string tag = std::to_string(n) + std::string(24, static_cast<char>('a' + n % 26));
  return R"({"events":[{"type":"type )" + tag + R"(","source":{"userId":"user )" + tag +
         R"("},"message":{"text":"text )" + tag + R"("}}]})";
}

bool Holds(const EventObject& event, int n) {
  const std::string tag = std::to_string(n) + std::string(24, static_cast<char>('a' + n % 26));
  return std::string_view(event.Type) == "type " + tag && event.Source != nullptr &&
         std::string_view(event.Source->UserID) == "user " + tag && event.Message.has_value() &&
         event.Message->at("text").as_string() == "text " + tag;
}

// Records read through one store, dropped on other threads while this one goes on reading: each
// event holds its own body's texts until it goes, whichever thread lets a storage go and
// whenever the store hands it out again; and the events may outlive the store.
TEST(BodyStore, EventsKeepTheirOwnStorageWhileItIsReusedAround) {
  std::atomic<int> wrong = 0;
  std::vector<std::shared_ptr<const EventObject>> kept;  // outlive the store
  {
    BodyStore store;
    utils::WorkerPool pool(3, 64);
    for (int n = 0; n < 2000; ++n) {
      std::optional<HookEvent> hook = ParseWebhookBody(BodyNumbered(n), store);
      ASSERT_TRUE(hook.has_value()) << n;
      ASSERT_EQ(hook->Events.size(), 1u);
      if (n % 100 == 0) {
        kept.push_back(hook->Events[0]);
        continue;
      }
      pool.Submit([event = hook->Events[0], n, &wrong] {
        if (!Holds(*event, n)) wrong.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(Holds(*kept[i], static_cast<int>(i) * 100)) << i;
  }
}

}  // namespace
}  // namespace lineobj
