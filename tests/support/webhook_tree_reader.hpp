#pragma once

// The straightforward reading of a webhook body, kept as the oracle of lineobj::ParseWebhookBody:
// Boost.JSON parses the whole body into a DOM, with the same options, in one arena per body, and
// the DOM is walked into the records, each `message` moved out into the arena it shares (as the
// service read bodies before, so that bench/bench_webhook compares like with like). The service
// reads the body token by token instead; the fuzz target and the tests compare the two on every
// input (the same records, or none from both).

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "modules/lineobj/lineobj.hpp"

namespace webhooktree {

namespace json = boost::json;

// The member `key` of `object`, or nullptr when it is missing or null: both leave a field empty.
inline const json::value* Member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && !member->is_null() ? member : nullptr;
}

// Each Read* fills its field from the member `key`, false when the member holds a kind of value
// that the field cannot hold.
inline bool ReadText(const json::object& object, std::string_view key, lineobj::Text& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  if (!member->is_string()) return false;
  field = member->get_string();
  return true;
}

// A lenient text: filled by a string, left empty by a value of any other kind, never a failure.
inline void ReadLenientText(const json::object& object, std::string_view key,
                            lineobj::Text& field) {
  const json::value* member = object.if_contains(key);
  if (member != nullptr && member->is_string()) field = member->get_string();
}

inline bool ReadTimestamp(const json::object& object, std::string_view key, std::int64_t& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  if (!member->is_int64()) return false;
  field = member->get_int64();
  return true;
}

inline bool ReadMessage(json::object& object, std::string_view key,
                        std::optional<json::object>& field) {
  json::value* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_object()) return false;
  field.emplace(std::move(member->get_object()));
  return true;
}

inline bool ReadSource(const json::object& object, std::string_view key,
                       std::shared_ptr<const lineobj::SourceObject>& field) {
  const json::value* member = Member(object, key);
  if (member == nullptr) return true;
  if (!member->is_object()) return false;
  const json::object& fields = member->get_object();
  auto source = std::make_shared<lineobj::SourceObject>();
  if (!ReadText(fields, "type", source->Type) || !ReadText(fields, "userId", source->UserID) ||
      !ReadText(fields, "groupId", source->GroupID)) {
    return false;
  }
  field = std::move(source);
  return true;
}

inline bool ReadEvent(json::value& element, std::shared_ptr<const lineobj::EventObject>& entry) {
  if (element.is_null()) return true;
  if (!element.is_object()) return false;
  json::object& fields = element.get_object();
  auto event = std::make_shared<lineobj::EventObject>();
  if (!ReadSource(fields, "source", event->Source) || !ReadText(fields, "type", event->Type) ||
      !ReadTimestamp(fields, "timestamp", event->Timestamp) ||
      !ReadText(fields, "replyToken", event->ReplyToken) ||
      !ReadMessage(fields, "message", event->Message)) {
    return false;
  }
  ReadLenientText(fields, "webhookEventId", event->WebhookEventId);
  entry = std::move(event);
  return true;
}

/// The body read through a DOM: none where the service's reader must give none.
inline std::optional<lineobj::HookEvent> ReadThroughTree(std::string_view body) {
  if (body.empty()) return std::nullopt;
  json::parse_options options;
  options.max_depth = 128;  // the service reader's bound
  std::error_code error;
  json::value document = json::parse(
      body, error, json::make_shared_resource<json::monotonic_resource>(2 * body.size()), options);
  if (error) return std::nullopt;
  lineobj::HookEvent hook;
  if (document.is_null()) return hook;
  if (!document.is_object()) return std::nullopt;
  ReadLenientText(document.get_object(), "destination", hook.Destination);
  json::value* events = document.get_object().if_contains("events");
  if (events == nullptr || events->is_null()) return hook;
  if (!events->is_array()) return std::nullopt;
  json::array& elements = events->get_array();
  hook.Events.resize(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!ReadEvent(elements[i], hook.Events[i])) return std::nullopt;
  }
  return hook;
}

/// One line per event, every field and the message as serialised (the event's id only when it
/// has one), so that two readings compare as texts and a difference shows where it is.
inline std::string Describe(const lineobj::EventObject* event) {
  if (event == nullptr) return "null";
  const auto text_of = [](const lineobj::Text& field) { return std::string(field); };
  std::string text = "type=" + text_of(event->Type) + " ts=" + std::to_string(event->Timestamp) +
                     " reply=" + text_of(event->ReplyToken) + " src=";
  text += event->Source == nullptr
              ? "none"
              : text_of(event->Source->Type) + "/" + text_of(event->Source->UserID) + "/" +
                    text_of(event->Source->GroupID);
  text += " msg=" + (event->Message ? json::serialize(*event->Message) : "none");
  if (!event->WebhookEventId.empty()) text += " id=" + text_of(event->WebhookEventId);
  return text;
}

/// The events, each after the one before and " | "; the destination first, when there is one.
inline std::string Describe(const lineobj::HookEvent& hook) {
  std::string text;
  if (!hook.Destination.empty()) text = "to=" + std::string(hook.Destination) + ": ";
  const std::size_t events_start = text.size();
  for (const auto& event : hook.Events) {
    if (text.size() > events_start) text += " | ";
    text += Describe(event.get());
  }
  return text;
}

inline bool SameMessage(const json::object& read, const json::object& tree);

// One value of a message against the DOM's: see SameMessage.
inline bool SameValue(const json::value& read, const json::value& tree) {
  if (tree.is_double() && std::isnan(tree.get_double())) {
    return read.is_double() && read.get_double() == 0.0;
  }
  if (read.kind() != tree.kind()) return false;
  if (read.is_object()) return SameMessage(read.get_object(), tree.get_object());
  if (read.is_array()) {
    const json::array& a = read.get_array();
    const json::array& b = tree.get_array();
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameValue);
  }
  // Doubles by sign as well, so that -0 and 0 differ.
  if (read.is_double() && std::signbit(read.get_double()) != std::signbit(tree.get_double())) {
    return false;
  }
  return read == tree;
}

/// Whether the message `read` holds what the DOM's `tree` holds: the same members in the same
/// order, of the same kinds and values. The one place where the DOM is not the reference:
/// Boost.JSON 1.81 reads a zero with an exponent past 308 (`0e309`) as NaN, which no JSON number
/// is; the service's reader keeps it the zero it is, of the sign written.
inline bool SameMessage(const json::object& read, const json::object& tree) {
  return std::equal(read.begin(), read.end(), tree.begin(), tree.end(),
                    [](const json::key_value_pair& a, const json::key_value_pair& b) {
                      return a.key() == b.key() && SameValue(a.value(), b.value());
                    });
}

/// Whether two readings hold the same records: every field byte for byte, the same entries
/// empty, and each message with the same members in the same order (SameMessage, `b` the DOM's).
inline bool SameReading(const std::optional<lineobj::HookEvent>& a,
                        const std::optional<lineobj::HookEvent>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->Destination != b->Destination || a->Events.size() != b->Events.size()) return false;
  for (std::size_t i = 0; i < a->Events.size(); ++i) {
    const lineobj::EventObject* x = a->Events[i].get();
    const lineobj::EventObject* y = b->Events[i].get();
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x == nullptr) continue;
    if (x->Type != y->Type || x->Timestamp != y->Timestamp || x->ReplyToken != y->ReplyToken ||
        x->WebhookEventId != y->WebhookEventId ||
        x->Message.has_value() != y->Message.has_value() ||
        (x->Source == nullptr) != (y->Source == nullptr)) {
      return false;
    }
    if (x->Message && !SameMessage(*x->Message, *y->Message)) return false;
    if (x->Source != nullptr &&
        (x->Source->Type != y->Source->Type || x->Source->UserID != y->Source->UserID ||
         x->Source->GroupID != y->Source->GroupID)) {
      return false;
    }
  }
  return true;
}

/// A reading described, or "none".
inline std::string Describe(const std::optional<lineobj::HookEvent>& hook) {
  return hook ? "[" + Describe(*hook) + "]" : "none";
}

}  // namespace webhooktree
