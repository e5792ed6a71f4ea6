#pragma once

// The events that webhook-load sends and webhook-tally counts, each named by its generator and
// its sequence number in that generator: its type is "t<generator>-<seq>" (so that the
// service's task line names it), its webhookEventId a ULID-like 26 characters (the generator's
// start in milliseconds, then the generator and the sequence number, in Crockford's Base32),
// unique across a run and across the generators of a run. The rest of the event is made from
// the same two numbers, so that a repeat is the same text but for its redelivery flag.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webhookevents {

/// Where an event comes from: what makes it unique.
struct EventName {
  std::uint32_t generator = 0;
  std::uint64_t seq = 0;
  bool operator==(const EventName&) const = default;
};

/// Appends `value`'s lowest `digits` Base32 digits (Crockford's alphabet), most significant
/// first.
inline void AppendBase32(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int shift = 5 * (digits - 1); shift >= 0; shift -= 5)
    out += shift < 64 ? kAlphabet[(value >> shift) & 31] : '0';
}

/// Appends `value` in decimal.
inline void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

/// Appends 32 hex digits made from the event's numbers, for its ids and tokens.
inline void AppendHex32(std::string& out, const EventName& name, std::uint64_t salt) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t words[2] = {(name.seq + salt) * 0x9E3779B97F4A7C15ULL,
                            (static_cast<std::uint64_t>(name.generator) << 40 ^ name.seq) *
                                0xC2B2AE3D27D4EB4FULL};
  for (std::uint64_t word : words)
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 15];
}

/// The event's webhookEventId; `startMs` is its generator's start (Unix milliseconds).
inline void AppendEventId(std::string& out, std::uint64_t startMs, const EventName& name) {
  AppendBase32(out, startMs, 10);
  AppendBase32(out, name.generator, 2);
  AppendBase32(out, name.seq, 14);
}

/// The event's type, "t<generator>-<seq>".
inline void AppendType(std::string& out, const EventName& name) {
  out += 't';
  AppendDecimal(out, name.generator);
  out += '-';
  AppendDecimal(out, name.seq);
}

/// Reads a type made by AppendType; nullopt for any other text.
inline std::optional<EventName> ParseType(std::string_view type) {
  if (type.size() < 4 || type[0] != 't') return std::nullopt;
  EventName name;
  const char* end = type.data() + type.size();
  auto [dash, e1] = std::from_chars(type.data() + 1, end, name.generator);
  if (e1 != std::errc{} || dash == end || *dash != '-') return std::nullopt;
  auto [last, e2] = std::from_chars(dash + 1, end, name.seq);
  if (e2 != std::errc{} || last != end) return std::nullopt;
  return name;
}

/// Appends one event in the LINE platform's webhook format: a text message whose type is the
/// event's own, with its id and, on a repeat, `isRedelivery: true`.
inline void AppendEvent(std::string& out, std::uint64_t startMs, const EventName& name,
                        bool redelivery) {
  out += R"({"type":")";
  AppendType(out, name);
  out += R"(","message":{"type":"text","id":")";
  AppendDecimal(out, 468789577898262530ULL + name.seq);
  out += R"(","quoteToken":"q3Plxr4AgKd4FG9B8C2Nk0zL6tRv1mWs7YhJ5eXo3uIiaDbQcVwPpnTyEgHf0kOr-)";
  AppendHex32(out, name, 1);
  out += R"(","text":"Show me the prices of set )";
  AppendDecimal(out, name.seq % 1000);
  out += R"(, rarest first, and the newest printings"},"webhookEventId":")";
  AppendEventId(out, startMs, name);
  out += redelivery ? R"(","deliveryContext":{"isRedelivery":true},"timestamp":)"
                    : R"(","deliveryContext":{"isRedelivery":false},"timestamp":)";
  AppendDecimal(out, startMs + name.seq / 64);
  out += R"(,"source":{"type":"user","userId":"U)";
  AppendHex32(out, name, 2);
  out += R"("},"replyToken":")";
  AppendHex32(out, name, 3);
  out += R"(","mode":"active"})";
}

/// The destination every body names.
inline constexpr std::string_view kDestination = "U4af4980629e1c4fa25c7fef2b8d3a6e1";

/// The text of the task line that the service writes for an event whose type is not "message".
inline constexpr std::string_view kTaskLinePrefix = "line webhook type not match (";

}  // namespace webhookevents
