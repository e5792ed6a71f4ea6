#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "web/context.hpp"

// Declared, not included: every handler that binds sees this header, and only the protocol
// buffers decoder and the records that are messages need the definition.
namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

// Request binding: decoding a request body (or URL query) into a record.
//
// A record declares its fields once, in a static `Fields()` that returns a FieldList built with
// the helpers below; each entry names the field as the input spells it, points at the member and
// carries the rules that the decoded value must keep:
//
//   struct Signup {
//     std::string name;
//     std::int64_t age = 0;
//     static const binding::FieldList& Fields() {
//       static const binding::FieldList fields = {
//           binding::Text("name", &Signup::name).Required().Max(20),
//           binding::Integer("age", &Signup::age).Min(0),
//       };
//       return fields;
//     }
//   };
namespace web::binding {

/// The kind of value a field holds; each kind has one member type (see the helpers below).
enum class Kind {
  kText,         // std::string
  kInteger,      // std::int64_t
  kFloat,        // double
  kBool,         // bool
  kTextList,     // std::vector<std::string>
  kIntegerList,  // std::vector<std::int64_t>
  kFloatList,    // std::vector<double>
  kBoolList,     // std::vector<bool>
  kRecord,       // a record with its own Fields() (JSON, XML, MessagePack)
  kFile,         // FormFile (multipart form bodies)
};

/// A file uploaded in a multipart form body. Small files are held in `content`; the others live
/// in a temporary file at `temp_path`, which is removed when the request ends.
struct FormFile {
  std::string filename;
  std::string content_type;
  std::size_t size = 0;
  std::string content;    // the bytes, when held in memory
  std::string temp_path;  // the temporary file, when not
  /// The file's bytes, from memory or from its temporary file.
  utils::Result<std::string> Contents() const;
};

/// The rules a decoded field must keep. `min` and `max` bound a number's value, a text's length
/// in characters and a list's length; `required` asks that the input carries the field (and, for
/// texts and lists, that it is not empty); `one_of` lists the texts a text field may take.
struct Rules {
  bool required = false;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> one_of;
};

class Field;
using FieldList = std::vector<Field>;

/// One declared field: its name in the input, its kind, where it lives in the record, its rules.
class Field {
 public:
  /// Finds the field's member inside a record.
  using Locator = std::function<void*(void* record)>;
  /// The declared fields of a nested record's type.
  using NestedFields = const FieldList& (*)();

  /// A field without rules; the helpers below make them with the right kind and locator.
  Field(std::string name, Kind kind, Locator locate, NestedFields nested = nullptr)
      : name_(std::move(name)), kind_(kind), locate_(std::move(locate)), nested_(nested) {}

  // Rule builders, for chaining on the helpers' results.
  Field&& Required() && {
    rules_.required = true;
    return std::move(*this);
  }
  Field&& Min(double min) && {
    rules_.min = min;
    return std::move(*this);
  }
  Field&& Max(double max) && {
    rules_.max = max;
    return std::move(*this);
  }
  Field&& OneOf(std::vector<std::string> texts) && {
    rules_.one_of = std::move(texts);
    return std::move(*this);
  }

  /// The field's name as the input spells it.
  const std::string& Name() const { return name_; }
  /// The kind of value it holds.
  Kind kind() const { return kind_; }
  /// The rules its decoded value must keep.
  const Rules& rules() const { return rules_; }
  /// The field's member inside `record`; its type is the one of kind().
  void* Locate(void* record) const { return locate_(record); }
  /// The nested record's fields (kRecord only).
  const FieldList& Nested() const { return nested_(); }

 private:
  std::string name_;
  Kind kind_;
  Locator locate_;
  NestedFields nested_;
  Rules rules_;
};

/// A record that declares its fields.
template <class Record>
concept Declared = requires {
  { Record::Fields() } -> std::convertible_to<const FieldList&>;
};

namespace detail {
template <class Record, class Member>
Field Make(std::string name, Kind kind, Member Record::*member,
           Field::NestedFields nested = nullptr) {
  return Field(
      std::move(name), kind,
      [member](void* record) -> void* { return &(static_cast<Record*>(record)->*member); }, nested);
}
}  // namespace detail

// The field helpers, one per kind.
template <class R>
Field Text(std::string name, std::string R::*member) {
  return detail::Make(std::move(name), Kind::kText, member);
}
template <class R>
Field Integer(std::string name, std::int64_t R::*member) {
  return detail::Make(std::move(name), Kind::kInteger, member);
}
template <class R>
Field Float(std::string name, double R::*member) {
  return detail::Make(std::move(name), Kind::kFloat, member);
}
template <class R>
Field Bool(std::string name, bool R::*member) {
  return detail::Make(std::move(name), Kind::kBool, member);
}
template <class R>
Field TextList(std::string name, std::vector<std::string> R::*member) {
  return detail::Make(std::move(name), Kind::kTextList, member);
}
template <class R>
Field IntegerList(std::string name, std::vector<std::int64_t> R::*member) {
  return detail::Make(std::move(name), Kind::kIntegerList, member);
}
template <class R>
Field FloatList(std::string name, std::vector<double> R::*member) {
  return detail::Make(std::move(name), Kind::kFloatList, member);
}
template <class R>
Field BoolList(std::string name, std::vector<bool> R::*member) {
  return detail::Make(std::move(name), Kind::kBoolList, member);
}
template <class R, Declared Nested>
Field Record(std::string name, Nested R::*member) {
  return detail::Make(std::move(name), Kind::kRecord, member, &Nested::Fields);
}
template <class R>
Field File(std::string name, FormFile R::*member) {
  return detail::Make(std::move(name), Kind::kFile, member);
}

/// What a decoder fills: a record with declared fields, a protocol-buffers message, or both.
struct Target {
  const FieldList* fields = nullptr;                 // null when the record declares none
  void* record = nullptr;                            // the record the fields point into
  google::protobuf::MessageLite* message = nullptr;  // set when the record is a message
};

/// The target for `record`.
template <class Record>
Target MakeTarget(Record& record) {
  Target target;
  if constexpr (Declared<Record>) {
    target.fields = &Record::Fields();
    target.record = &record;
  }
  if constexpr (std::is_base_of_v<google::protobuf::MessageLite, Record>) target.message = &record;
  return target;
}

/// Settings of the decoders.
struct Options {
  /// How many bytes of multipart file parts are held in memory; the rest go to temporary files.
  std::size_t multipart_memory = std::size_t{32} << 20;
};

/// The request decoders.
enum class Decoder { kForm, kJson, kXml, kProtobuf, kMsgpack };

/// The decoder for a request: the form decoder for a GET, else the one that the Content-Type
/// `content_type` names (cut before its first blank or semicolon, compared exactly), the form
/// decoder for any other.
Decoder ChooseDecoder(std::string_view method, std::string_view content_type);

/// Decodes the request of `ctx` into `target` with the decoder ChooseDecoder picks, then checks
/// the fields' rules (not for protocol buffers). The body is read through ctx.ReadBody(), so a
/// body an earlier handler took is empty here. Answers nothing; the error names the field.
utils::Status Bind(web::Context& ctx, const Target& target, const Options& options = {});

}  // namespace web::binding
