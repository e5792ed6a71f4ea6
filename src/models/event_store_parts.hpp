#pragma once

// What the event store's two sources share: its bounds, its clock's stamps and the small helpers
// of its statements. Not part of the store's interface.

#include <chrono>
#include <charconv>
#include <cstdint>
#include <string>
#include <cstdio>
#include <random>
#include <memory>
#include <mutex>
#include <utility>
#include <string_view>
#include <vector>

#include "models/event_store.hpp"
#include "pg/pg.hpp"
#include "utils/log.hpp"

namespace models::store {

using Clock = std::chrono::steady_clock;
using pg::BinaryArray;
using Element = BinaryArray::ElementType;

// How long any statement of the store may take before its connection is given up.
constexpr std::chrono::seconds kStatementBound{5};
// How often the keeper renews the lease (a quarter of it), looks for lapsed owners, trims.
constexpr std::chrono::seconds kClaimEvery{2};
constexpr std::chrono::seconds kTrimEvery{10};
// The most rows one claim or one trim statement takes.
constexpr int kClaimBatch = 256;
// The most runs the store queues for its runner at once.
constexpr int kRunnerRoom = 1024;
constexpr int kTrimBatch = 10000;
// The most events one mark statement takes.
constexpr std::size_t kMarkBatch = 8192;
// How long one trim may go on before the keeper turns to its other work.
constexpr std::chrono::seconds kTrimBudget{3};
// How long marks and counts of failed runs that the database refused wait before they are sent
// again.
constexpr std::chrono::milliseconds kRetryPause{500};
// The longest pause between two runs of a failing event.
constexpr std::chrono::minutes kLongestPause{1};

// Registers an owner, at start and whenever the lease has to be taken anew.
constexpr std::string_view kRegister =
    "INSERT INTO public.event_owners (owner) VALUES ($1::uuid)";

/// A fresh owner id, a version 4 UUID.
inline std::string NewUuid() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char bits[16];
  for (unsigned char& b : bits) b = static_cast<unsigned char>(byte(random));
  bits[6] = (bits[6] & 0x0f) | 0x40;  // version 4
  bits[8] = (bits[8] & 0x3f) | 0x80;  // the variant of RFC 4122
  std::string text;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", bits[i]);
    text += hex;
  }
  return text;
}

inline std::int64_t MicrosSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

inline Clock::rep Stamp(Clock::time_point at) { return at.time_since_epoch().count(); }
inline Clock::time_point FromStamp(Clock::rep stamp) { return Clock::time_point(Clock::duration(stamp)); }

template <class Int>
Int IntOf(std::string_view text) {
  Int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

inline pg::Param TextParam(const std::string& text) { return pg::Param{text, 0, false}; }

/// The store's failures as lines on standard error, at most one a second: an outage fails every
/// batch and every statement, and would otherwise write a line for each. A line says how many
/// failures it stands for.
class FailureLog {
 public:
  void Note(std::string_view text) {
    std::unique_lock lock(mu_);
    ++unwritten_;
    const Clock::time_point now = Clock::now();
    if (now - written_at_ < std::chrono::seconds(1)) return;
    written_at_ = now;
    const std::uint64_t count = std::exchange(unwritten_, 0);
    lock.unlock();
    utils::LogLine("events: " + std::string(text) +
                   (count > 1 ? " (" + std::to_string(count - 1) + " more failures since the last line)" : ""));
  }

 private:
  std::mutex mu_;
  Clock::time_point written_at_{};
  std::uint64_t unwritten_ = 0;
};

}  // namespace models::store

namespace models {

// A body handed over, its texts copied, until a writer has committed it: every id and JSON of
// the body in one text, so that a body costs a few allocations, not two per event.
struct EventStore::Body {
  struct Event {
    std::uint32_t id_at, id_size, json_at, json_size;
  };
  std::string_view Id(std::size_t i) const { return {texts.data() + events[i].id_at, events[i].id_size}; }
  std::string_view Json(std::size_t i) const {
    return {texts.data() + events[i].json_at, events[i].json_size};
  }
  std::size_t Size() const { return events.size(); }

  std::string destination;
  std::string texts;
  std::vector<Event> events;
  std::int64_t received_us = 0;
  Clock::time_point handed;
  std::size_t bytes = 0;
  Done done;
};

// The next run of a failed event, due at `due`.
struct EventStore::Retry {
  Clock::time_point due;
  lineobj::EventKey key;
  std::shared_ptr<const lineobj::EventObject> event;
  unsigned run = 0;
};

}  // namespace models
