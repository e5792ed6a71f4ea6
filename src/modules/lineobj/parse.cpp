// Reading a webhook body: Boost.JSON's basic_parser reads the bytes once and hands each token to
// BodyReader, which fills the records as the tokens come. Only the `message` objects become a
// DOM, built as the parser builds one (a value_stack). Everything the records hold (the events,
// their sources, texts and messages, the event list) goes into one arena per body, a BodyStorage,
// which each record keeps alive through its allocator and which goes when the last of them does:
// back to its BodyStore's shelf, for the thread's next body, from whatever thread lets it go.
//
// The reading is the one a whole DOM would give, walked into the records afterwards:
// - Parser settings: standard JSON only (no comments, no trailing commas). Invalid UTF-8 and
//   unpaired surrogate escapes are rejected, so every text in the records is valid UTF-8.
// - Numbers as Boost.JSON reads them, but for a zero written with an exponent past 308, which it
//   reads as NaN: the reader keeps the zero it is.
// - A member name given twice counts once, with its last value. So a member of the wrong kind
//   fails the body only if no later member of the same name replaces it: each record keeps a
//   mark per field of the wrong kind it last received, and a record with a mark fails the one
//   that holds it when it ends (an event its list, the list the body).
// - Two fields are lenient: `destination` and `webhookEventId` are filled by a string alone, and a
//   value of any other kind only empties them (an object or array is passed over), never a mark.

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/lineobj/body_storage.hpp"
#include "modules/lineobj/lineobj.hpp"

namespace lineobj {
namespace {

namespace json = boost::json;
using ErrorCode = boost::system::error_code;

// Far deeper than any object of the platform's format, and shallow enough that copying and
// freeing a nested `message` (both recursive) stays well inside a thread's stack.
constexpr std::size_t kMaxNesting = 128;

// Where the reader stands among the records, each level inside the one before it.
enum class Level : std::uint8_t { kDocument, kHook, kEvents, kEvent, kSource };

// The member whose value comes next, by its name and the record it is in. kNone: a member the
// record does not declare.
enum class Field : std::uint8_t {
  kNone,
  kEvents,
  kDestination,
  kSource,
  kType,
  kTimestamp,
  kReplyToken,
  kMessage,
  kUserId,
  kGroupId,
  kWebhookEventId
};

// The kind of a value, as far as the records tell kinds apart.
enum class Kind : std::uint8_t { kNull, kObject, kArray, kString, kInteger, kOther };

Field FieldNamed(Level level, std::string_view name) {
  switch (level) {
    case Level::kHook:
      if (name == "events") return Field::kEvents;
      if (name == "destination") return Field::kDestination;
      break;
    case Level::kEvent:
      if (name == "type") return Field::kType;
      if (name == "source") return Field::kSource;
      if (name == "timestamp") return Field::kTimestamp;
      if (name == "replyToken") return Field::kReplyToken;
      if (name == "message") return Field::kMessage;
      if (name == "webhookEventId") return Field::kWebhookEventId;
      break;
    case Level::kSource:
      if (name == "type") return Field::kType;
      if (name == "userId") return Field::kUserId;
      if (name == "groupId") return Field::kGroupId;
      break;
    default:
      break;
  }
  return Field::kNone;
}

// The fields that a value of another kind than theirs empties instead of failing the record.
bool Lenient(Field field) {
  return field == Field::kDestination || field == Field::kWebhookEventId;
}

// Whether a value of `kind` may fill `field` (null always may: it empties the field).
bool Holds(Field field, Kind kind) {
  switch (field) {
    case Field::kEvents:
      return kind == Kind::kArray;
    case Field::kSource:
    case Field::kMessage:
      return kind == Kind::kObject;
    case Field::kTimestamp:
      return kind == Kind::kInteger;
    case Field::kNone:
      return true;
    default:
      return kind == Kind::kString;
  }
}

// The handler of basic_parser: see the top of the file.
class BodyReader {
 public:
  // The tree reader's bounds, so that the same bodies are refused.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit BodyReader(std::shared_ptr<BodyStorage> storage)
      : storage_(std::move(storage)),
        hook_{storage_, std::pmr::vector<std::shared_ptr<const EventObject>>(storage_->Texts()),
              lineobj::Text(storage_->Texts())},
        list_(storage_->Texts()),
        stack_({}, stack_buffer_.data(), stack_buffer_.size()) {}

  // The records read, once the parser has taken the whole body without error.
  std::optional<HookEvent> Take() {
    if (level_ != Level::kDocument || marks_[Index(Level::kHook)] != 0) return std::nullopt;
    return std::move(hook_);
  }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_number_part(json::string_view, ErrorCode&) { return true; }
  bool on_comment_part(json::string_view, ErrorCode&) { return true; }
  bool on_comment(json::string_view, ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode& ec) { return Open(Kind::kObject, ec); }
  bool on_array_begin(ErrorCode& ec) { return Open(Kind::kArray, ec); }

  bool on_object_end(std::size_t size, ErrorCode&) {
    if (skipped_ > 0) {
      --skipped_;
    } else if (in_message_ > 0) {
      stack_.push_object(size);
      CloseMessageLevel();
    } else {
      CloseRecord();
    }
    return true;
  }

  bool on_array_end(std::size_t size, ErrorCode&) {
    if (skipped_ > 0) {
      --skipped_;
    } else if (in_message_ > 0) {
      stack_.push_array(size);
      CloseMessageLevel();
    } else {
      CloseEvents();
    }
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t size, ErrorCode&) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_chars(part);
    } else if (size <= key_.size()) {
      part.copy(key_.data() + (size - part.size()), part.size());
    }
    return true;
  }

  bool on_key(json::string_view last, std::size_t size, ErrorCode&) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_key(last);
    } else if (size == last.size()) {
      field_ = FieldNamed(level_, last);
    } else if (size <= key_.size()) {
      last.copy(key_.data() + (size - last.size()), last.size());
      field_ = FieldNamed(level_, std::string_view(key_.data(), size));
    } else {
      field_ = Field::kNone;
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t size, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_chars(part);
      return true;
    }
    return Text(part, size, ec);
  }

  bool on_string(json::string_view last, std::size_t size, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_string(last);
      return true;
    }
    return Text(last, size, ec);
  }

  bool on_int64(std::int64_t number, json::string_view, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_int64(number);
      return true;
    }
    if (!Scalar(Kind::kInteger, ec)) return false;
    if (level_ == Level::kEvent && field_ == Field::kTimestamp) event_->Timestamp = number;
    return true;
  }

  bool on_uint64(std::uint64_t number, json::string_view, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_uint64(number);
      return true;
    }
    return Scalar(Kind::kOther, ec);
  }

  bool on_double(double number, json::string_view text, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_double(ZeroForNan(number, text));
      return true;
    }
    return Scalar(Kind::kOther, ec);
  }

  bool on_bool(bool value, ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_bool(value);
      return true;
    }
    return Scalar(Kind::kOther, ec);
  }

  bool on_null(ErrorCode& ec) {
    if (skipped_ > 0) return true;
    if (in_message_ > 0) {
      stack_.push_null();
      return true;
    }
    if (!Scalar(Kind::kNull, ec)) return false;
    Empty();
    return true;
  }

 private:
  static constexpr std::size_t Index(Level level) { return static_cast<std::size_t>(level); }
  static constexpr std::uint16_t Bit(Field field) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(field));
  }

  // JSON has no NaN, yet Boost.JSON 1.81 gives one for a zero mantissa with an exponent past 308
  // (0 × 10^309 computed as 0 × ∞): the number is a zero, with the sign it is written with.
  // `text` is the whole number, since the body is parsed in one piece.
  static double ZeroForNan(double number, std::string_view text) {
    if (!std::isnan(number)) return number;
    return text.starts_with('-') ? -0.0 : 0.0;
  }

  // The top-level value must be an object or null; anything else ends the reading at once.
  static bool RefuseDocument(ErrorCode& ec) {
    ec = json::error::not_object;
    return false;
  }

  // A value at a record's level that fills `field_` (an element of `events`: the entry), marking
  // the field when the value is of a kind it cannot hold and clearing the mark otherwise. A
  // lenient field takes a string alone and is emptied by anything else.
  bool Accepts(Kind kind) {
    if (level_ == Level::kEvents) {
      const bool fits = kind == Kind::kObject || kind == Kind::kNull;
      if (!fits) list_failed_ = true;
      return fits;
    }
    if (Lenient(field_)) {
      if (kind != Kind::kString) TextField()->clear();
      return kind == Kind::kString;
    }
    const bool fits = kind == Kind::kNull || Holds(field_, kind);
    std::uint16_t& marks = marks_[Index(level_)];
    marks = fits ? marks & ~Bit(field_) : marks | Bit(field_);
    return fits && field_ != Field::kNone;
  }

  bool Scalar(Kind kind, ErrorCode& ec) {
    if (level_ == Level::kDocument) return kind == Kind::kNull || RefuseDocument(ec);
    Accepts(kind);
    return true;
  }

  // An object or array begins: descend into the record it fills, start a message, or pass over
  // its contents.
  bool Open(Kind kind, ErrorCode& ec) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (in_message_ > 0) {
      ++in_message_;
      return true;
    }
    if (level_ == Level::kDocument) {
      if (kind != Kind::kObject) return RefuseDocument(ec);
      level_ = Level::kHook;
      return true;
    }
    if (!Accepts(kind)) {
      skipped_ = 1;
      return true;
    }
    if (level_ == Level::kHook) {
      list_.clear();
      list_failed_ = false;
      level_ = Level::kEvents;
    } else if (level_ == Level::kEvents) {
      event_ = std::allocate_shared<EventObject>(InStorage(), storage_->Texts());
      marks_[Index(Level::kEvent)] = 0;
      level_ = Level::kEvent;
    } else if (field_ == Field::kSource) {
      source_ = std::allocate_shared<SourceObject>(InStorage(), storage_->Texts());
      marks_[Index(Level::kSource)] = 0;
      level_ = Level::kSource;
    } else {
      OpenMessage();
    }
    return true;
  }

  void OpenMessage() {
    stack_.reset(json::storage_ptr(&storage_->Arena()));
    in_message_ = 1;
  }

  StorageAllocator<void> InStorage() const { return StorageAllocator<void>(storage_); }

  void CloseMessageLevel() {
    if (--in_message_ > 0) return;
    json::value message = stack_.release();
    event_->Message.emplace(std::move(message.get_object()));
  }

  // An object of the records ends: it fills its place in the record around it, or marks it.
  void CloseRecord() {
    const bool whole = marks_[Index(level_)] == 0;
    switch (level_) {
      case Level::kSource:
        level_ = Level::kEvent;
        if (whole) event_->Source = std::move(source_);
        Mark(Field::kSource, !whole);
        break;
      case Level::kEvent:
        level_ = Level::kEvents;
        if (whole) list_.push_back(std::move(event_));
        list_failed_ = list_failed_ || !whole;
        break;
      default:  // the body's object; Take() reads its marks
        level_ = Level::kDocument;
        break;
    }
  }

  void CloseEvents() {
    level_ = Level::kHook;
    if (!list_failed_) hook_.Events = std::move(list_);
    Mark(Field::kEvents, list_failed_);
  }

  void Mark(Field field, bool wrong) {
    std::uint16_t& marks = marks_[Index(level_)];
    marks = wrong ? marks | Bit(field) : marks & ~Bit(field);
  }

  // A null at a record's level: the field it fills goes empty, or the entry stays empty.
  void Empty() {
    switch (level_) {
      case Level::kHook:
        if (field_ == Field::kEvents) hook_.Events.clear();
        break;
      case Level::kEvents:
        list_.emplace_back();
        break;
      case Level::kEvent:
        if (field_ == Field::kSource) event_->Source.reset();
        if (field_ == Field::kTimestamp) event_->Timestamp = 0;
        if (field_ == Field::kMessage) event_->Message.reset();
        [[fallthrough]];
      default:
        if (lineobj::Text* text = TextField()) text->clear();
        break;
    }
  }

  // A piece of a string (`size`: its length so far, this piece included) at a record's level.
  bool Text(std::string_view piece, std::size_t size, ErrorCode& ec) {
    const bool first = size == piece.size();
    if (first && !Scalar(Kind::kString, ec)) return false;
    lineobj::Text* text = TextField();
    if (text == nullptr) return true;
    if (first)
      text->assign(piece);
    else
      text->append(piece);
    return true;
  }

  // The text that `field_` fills at this level, or nullptr when it fills no text.
  lineobj::Text* TextField() {
    if (level_ == Level::kHook) {
      if (field_ == Field::kDestination) return &hook_.Destination;
    } else if (level_ == Level::kEvent) {
      if (field_ == Field::kType) return &event_->Type;
      if (field_ == Field::kReplyToken) return &event_->ReplyToken;
      if (field_ == Field::kWebhookEventId) return &event_->WebhookEventId;
    } else if (level_ == Level::kSource) {
      if (field_ == Field::kType) return &source_->Type;
      if (field_ == Field::kUserId) return &source_->UserID;
      if (field_ == Field::kGroupId) return &source_->GroupID;
    }
    return nullptr;
  }

  std::shared_ptr<BodyStorage> storage_;  // first, so that it goes after what lives in it
  Level level_ = Level::kDocument;
  Field field_ = Field::kNone;
  std::array<std::uint16_t, 5> marks_{};  // per level: the fields holding a wrong kind
  std::size_t skipped_ = 0;               // nesting inside a value passed over
  std::size_t in_message_ = 0;            // nesting inside a `message` object
  std::array<char, 16> key_{};            // a member name read in pieces (longer ones match none)

  HookEvent hook_;
  std::pmr::vector<std::shared_ptr<const EventObject>> list_;  // the `events` array being read
  bool list_failed_ = false;
  std::shared_ptr<EventObject> event_;
  std::shared_ptr<SourceObject> source_;

  alignas(json::value) std::array<unsigned char, 2048> stack_buffer_;
  json::value_stack stack_;
};

// Reads `body` into records that live in `storage`.
std::optional<HookEvent> ReadInto(std::string_view body, std::shared_ptr<BodyStorage> storage) {
  json::parse_options options;
  options.max_depth = kMaxNesting;
  json::basic_parser<BodyReader> parser(options, std::move(storage));
  // The whole body in one go: anything but white space after the value is left unread.
  ErrorCode error;
  const std::size_t read = parser.write_some(false, body.data(), body.size(), error);
  if (error || read != body.size()) return std::nullopt;
  return parser.handler().Take();
}

}  // namespace

std::optional<HookEvent> ParseWebhookBody(std::string_view body, BodyStore& store) {
  if (body.empty()) return std::nullopt;
  return ReadInto(body, store.NewStorage());
}

std::optional<HookEvent> ParseWebhookBody(std::string_view body) {
  if (body.empty()) return std::nullopt;
  return ReadInto(body, std::make_shared<BodyStorage>());
}

}  // namespace lineobj
