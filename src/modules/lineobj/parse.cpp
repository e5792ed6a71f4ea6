// Reading a webhook body: Boost.JSON parses the bytes once into a DOM held in one monotonic
// arena per body (no per-node allocation), then the DOM is walked into the records. The texts
// are copied out; each `message` object is moved out, staying in the arena, which the messages
// share and which goes when the last of them does. The events are released by the tasks on
// other threads: one arena to free there, instead of every node of every message, keeps those
// threads off the allocator's locks of the I/O threads.
//
// Parser settings: standard JSON only (no comments, no trailing commas). Invalid UTF-8 and
// unpaired surrogate escapes are rejected, so every text in the records is valid UTF-8.
// A member name given twice counts once, with its last value.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "modules/lineobj/lineobj.hpp"

namespace lineobj {
namespace {

namespace json = boost::json;

// Far deeper than any object of the platform's format, and shallow enough that copying and
// freeing a nested `message` (both recursive) stays well inside a thread's stack.
constexpr std::size_t kMaxNesting = 128;

// The first block of a body's arena, per byte of the body: about what the DOM of the
// platform's webhook bodies takes, so that one block holds it.
constexpr std::size_t kArenaBytesPerBodyByte = 2;

// The member `key` of `object` (const or not), or nullptr when it is missing or null: both
// leave a field empty.
template <class Object>
auto Member(Object& object, std::string_view key) -> decltype(object.if_contains(key)) {
  auto* member = object.if_contains(key);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

// Each Read* below fills its field from the member `key` and returns false when the member
// holds a kind of value that the field cannot hold.

bool ReadText(const json::object& object, std::string_view key, std::string& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  const json::string* text = member->if_string();
  if (text == nullptr) return false;
  field.assign(text->data(), text->size());
  return true;
}

// The parser gives int64 for every integer written without fraction or exponent inside the
// signed 64-bit range, and uint64 or double for everything else, so int64 is the one kind
// to accept.
bool ReadTimestamp(const json::object& object, std::string_view key, std::int64_t& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  const std::int64_t* number = member->if_int64();
  if (number == nullptr) return false;
  field = *number;
  return true;
}

// Moves the object out of the document; it keeps the shared arena alive.
bool ReadMessage(json::object& object, std::string_view key, std::optional<json::object>& field) {
  json::value* member = Member(object, key);
  if (member == nullptr) return true;
  json::object* message = member->if_object();
  if (message == nullptr) return false;
  field.emplace(std::move(*message));
  return true;
}

bool ReadSource(const json::object& object, std::string_view key,
                std::shared_ptr<const SourceObject>& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  const json::object* fields = member->if_object();
  if (fields == nullptr) return false;
  auto source = std::make_shared<SourceObject>();
  if (!ReadText(*fields, "type", source->Type) || !ReadText(*fields, "userId", source->UserID) ||
      !ReadText(*fields, "groupId", source->GroupID)) {
    return false;
  }
  field = std::move(source);
  return true;
}

// One element of `events`: an object, or null for an empty entry.
bool ReadEvent(json::value& element, std::shared_ptr<const EventObject>& entry) {
  if (element.is_null()) return true;
  json::object* fields = element.if_object();
  if (fields == nullptr) return false;
  auto event = std::make_shared<EventObject>();
  if (!ReadSource(*fields, "source", event->Source) || !ReadText(*fields, "type", event->Type) ||
      !ReadTimestamp(*fields, "timestamp", event->Timestamp) ||
      !ReadText(*fields, "replyToken", event->ReplyToken) ||
      !ReadMessage(*fields, "message", event->Message)) {
    return false;
  }
  entry = std::move(event);
  return true;
}

bool ReadHookEvent(json::value& document, HookEvent& hook) {
  if (document.is_null()) return true;
  json::object* fields = document.if_object();
  if (fields == nullptr) return false;
  json::value* events = Member(*fields, "events");
  if (events == nullptr) return true;
  json::array* elements = events->if_array();
  if (elements == nullptr) return false;
  hook.Events.resize(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (!ReadEvent((*elements)[i], hook.Events[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<HookEvent> ParseWebhookBody(std::string_view body) {
  if (body.empty()) return std::nullopt;

  // Parse the whole body as one value; anything but white space after it is an error.
  json::storage_ptr arena =
      json::make_shared_resource<json::monotonic_resource>(kArenaBytesPerBodyByte * body.size());
  json::parse_options options;
  options.max_depth = kMaxNesting;
  std::error_code error;
  json::value document = json::parse(body, error, arena, options);
  if (error) return std::nullopt;

  // Walk the document into the records; any member of the wrong kind fails the whole body.
  HookEvent hook;
  if (!ReadHookEvent(document, hook)) return std::nullopt;
  return hook;
}

}  // namespace lineobj
