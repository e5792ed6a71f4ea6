// A webhook body as received: ParseWebhookBody, which reads the parser's tokens straight into
// the records, must never crash and must give what the reading through a whole DOM gives (the
// same records field for field, or none from both); and what it accepts must be one valid JSON
// value whose events it holds faithfully (count, empty entries, texts, and each `message` whole),
// with its `destination` and each event's `webhookEventId` when they are strings.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "modules/lineobj/lineobj.hpp"
#include "support/webhook_tree_reader.hpp"

namespace {

namespace json = boost::json;
using fuzzcheck::Check;

// The text member `key` of `object` as the records keep it: empty when missing or null.
std::string_view TextOf(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string())
                                                  : std::string_view();
}

void CheckEvent(const json::value& element, const lineobj::EventObject* event) {
  Check(element.is_null() == (event == nullptr), "a null element is an empty entry");
  if (event == nullptr) return;
  const json::object& fields = element.get_object();
  Check(event->Type == TextOf(fields, "type"), "an event keeps its type");
  Check(event->ReplyToken == TextOf(fields, "replyToken"), "an event keeps its reply token");
  Check(event->WebhookEventId == TextOf(fields, "webhookEventId"),
        "an event keeps its id when it is a string, and has none otherwise");
  const json::value* message = fields.if_contains("message");
  const bool has_message = message != nullptr && !message->is_null();
  Check(event->Message.has_value() == has_message, "an event has a message when the body does");
  if (has_message) {
    Check(webhooktree::SameMessage(*event->Message, message->get_object()),
          "a message is copied whole");
  }
  const json::value* source = fields.if_contains("source");
  if (event->Source != nullptr)
    Check(event->Source->UserID == TextOf(source->get_object(), "userId"), "a source keeps userId");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<lineobj::HookEvent> hook = lineobj::ParseWebhookBody(body);
  Check(webhooktree::SameReading(hook, webhooktree::ReadThroughTree(body)),
        "the token reader gives what the DOM reader gives");
  if (!hook) return 0;

  // Accepted: the body is one standard JSON value (nested no deeper than the reader allows).
  json::parse_options options;
  options.max_depth = 1024;
  boost::system::error_code error;
  const json::value document = json::parse(body, error, {}, options);
  Check(!error, "an accepted body is valid JSON");
  Check(document.is_null() || document.is_object(), "an accepted body is null or an object");
  if (document.is_object()) {
    Check(hook->Destination == TextOf(document.get_object(), "destination"),
          "a body keeps its destination when it is a string, and has none otherwise");
  }
  const json::value* events =
      document.is_object() ? document.get_object().if_contains("events") : nullptr;
  if (events == nullptr || events->is_null()) {
    Check(hook->Events.empty(), "no events member, no events");
    return 0;
  }
  const json::array& elements = events->get_array();
  Check(hook->Events.size() == elements.size(), "one entry per element of events");
  for (std::size_t i = 0; i < elements.size(); ++i) CheckEvent(elements[i], hook->Events[i].get());
  return 0;
}
