#include "web/binding/fill.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "utils/text.hpp"

namespace web::binding {
namespace {

namespace json = boost::json;

utils::Error FieldError(std::string_view path, std::string_view problem) {
  return utils::Error{"field \"" + std::string(path) + "\": " + std::string(problem)};
}

std::string NumberText(double n) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
}

template <class T>
constexpr std::string_view Expected() {
  if constexpr (std::is_same_v<T, std::string>) return "expected a text";
  if constexpr (std::is_same_v<T, std::int64_t>) return "expected an integer";
  if constexpr (std::is_same_v<T, double>) return "expected a finite number";
  if constexpr (std::is_same_v<T, bool>) return "expected true or false";
}

// A text of the text spelling as a T. An empty text stands for the zero value, as form
// fields left blank do.
template <class T>
std::optional<T> FromText(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if (text.empty()) {
    return T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return utils::ParseBool(text);
  } else {
    std::optional<T> number = utils::ParseNumber<T>(text);
    if constexpr (std::is_same_v<T, double>) {
      if (number && !std::isfinite(*number)) return std::nullopt;
    }
    return number;
  }
}

// A value of the typed spelling as a T; integers take no fractions (3.0 included), numbers take
// integers.
template <class T>
std::optional<T> FromTyped(const json::value& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return std::string(value.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_bool()) return value.get_bool();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(value.get_uint64());
    }
  } else if (value.is_number() && std::isfinite(value.to_number<double>())) {
    return value.to_number<double>();  // MessagePack can carry NaN and infinities
  }
  return std::nullopt;
}

template <class T>
std::optional<T> Convert(const json::value& value, Spelling spelling) {
  if (spelling == Spelling::kTyped) return FromTyped<T>(value);
  if (!value.is_string()) return std::nullopt;
  return FromText<T>(value.get_string());
}

// The one value a single-valued field takes: the member itself, or in the text spelling the
// first of its list; null when there is none.
const json::value* SingleValue(const json::value& member, Spelling spelling) {
  if (spelling == Spelling::kTyped) return member.is_null() ? nullptr : &member;
  if (!member.is_array() || member.get_array().empty()) return nullptr;
  return &member.get_array().front();
}

template <class T>
utils::Status FillScalar(T& target, const json::value& member, Spelling spelling,
                         const std::string& path, bool& present) {
  const json::value* value = SingleValue(member, spelling);
  if (value == nullptr) return std::nullopt;
  std::optional<T> converted = Convert<T>(*value, spelling);
  if (!converted) return FieldError(path, Expected<T>());
  target = std::move(*converted);
  present = true;
  return std::nullopt;
}

template <class T>
utils::Status FillList(std::vector<T>& target, const json::value& member, Spelling spelling,
                       const std::string& path, bool& present) {
  if (member.is_null()) return std::nullopt;
  if (!member.is_array()) return FieldError(path, "expected a list");
  std::vector<T> values;
  values.reserve(member.get_array().size());
  for (const json::value& element : member.get_array()) {
    std::optional<T> converted = Convert<T>(element, spelling);
    if (!converted)
      return FieldError(path + "[" + std::to_string(values.size()) + "]", Expected<T>());
    values.push_back(std::move(*converted));
  }
  target = std::move(values);
  present = true;
  return std::nullopt;
}

utils::Status FillRecord(const FieldList& fields, void* record, const json::object& input,
                         Spelling spelling, FileMap* files, const std::string& prefix);

utils::Status FillNested(const Field& field, void* member_address, const json::value& member,
                         Spelling spelling, const std::string& path, bool& present) {
  const json::value* value = SingleValue(member, spelling);
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) return FieldError(path, "expected a record");
  present = true;
  return FillRecord(field.Nested(), member_address, value->get_object(), spelling, nullptr,
                    path + ".");
}

utils::Status FillFile(FormFile& target, std::string_view name, FileMap* files, bool& present) {
  if (files == nullptr) return std::nullopt;
  const auto found = files->find(name);
  if (found == files->end() || found->second.empty()) return std::nullopt;
  target = std::move(found->second.front());  // the map is the decoder's own, used once
  present = true;
  return std::nullopt;
}

// Fills one field from its member of the input (null when the input has none).
utils::Status FillField(const Field& field, void* record, const json::value* member,
                        Spelling spelling, FileMap* files, const std::string& path, bool& present) {
  void* address = field.Locate(record);
  if (field.kind() == Kind::kFile)
    return FillFile(*static_cast<FormFile*>(address), field.Name(), files, present);
  if (member == nullptr) return std::nullopt;
  switch (field.kind()) {
    case Kind::kText:
      return FillScalar(*static_cast<std::string*>(address), *member, spelling, path, present);
    case Kind::kInteger:
      return FillScalar(*static_cast<std::int64_t*>(address), *member, spelling, path, present);
    case Kind::kFloat:
      return FillScalar(*static_cast<double*>(address), *member, spelling, path, present);
    case Kind::kBool:
      return FillScalar(*static_cast<bool*>(address), *member, spelling, path, present);
    case Kind::kTextList:
      return FillList(*static_cast<std::vector<std::string>*>(address), *member, spelling, path,
                      present);
    case Kind::kIntegerList:
      return FillList(*static_cast<std::vector<std::int64_t>*>(address), *member, spelling, path,
                      present);
    case Kind::kFloatList:
      return FillList(*static_cast<std::vector<double>*>(address), *member, spelling, path,
                      present);
    case Kind::kBoolList:
      return FillList(*static_cast<std::vector<bool>*>(address), *member, spelling, path, present);
    case Kind::kRecord:
      return FillNested(field, address, *member, spelling, path, present);
    case Kind::kFile:
      break;
  }
  return std::nullopt;
}

// A text's length in characters: one for each UTF-8 sequence and one for each byte outside a
// sequence, so that bytes that are not UTF-8 (stray continuation bytes) cannot slip past a
// length rule: a text of n characters holds at most 4n bytes.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  int continuations_left = 0;  // of the sequence that the last lead byte opened
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80 && continuations_left > 0) {
      --continuations_left;
      continue;
    }
    ++count;
    continuations_left = byte >= 0xF8 ? 0 : byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0;
  }
  return count;
}

// Checks min and max on `measure`: a number's value, or the length of a text or list (`unit`).
utils::Status CheckBounds(const Rules& rules, double measure, std::string_view unit,
                          const std::string& path) {
  const auto bound_text = [&](double bound) {
    return unit.empty() ? NumberText(bound) : NumberText(bound) + " " + std::string(unit);
  };
  if (rules.min && measure < *rules.min)
    return FieldError(path, "must be at least " + bound_text(*rules.min));
  if (rules.max && measure > *rules.max)
    return FieldError(path, "must be at most " + bound_text(*rules.max));
  return std::nullopt;
}

utils::Status CheckOneOf(const Rules& rules, const std::string& text, const std::string& path) {
  if (rules.one_of.empty() ||
      std::find(rules.one_of.begin(), rules.one_of.end(), text) != rules.one_of.end()) {
    return std::nullopt;
  }
  std::string choices;
  for (const std::string& choice : rules.one_of) choices += (choices.empty() ? "" : ", ") + choice;
  return FieldError(path, "must be one of: " + choices);
}

template <class T>
std::size_t ListSize(const void* address) {
  return static_cast<const std::vector<T>*>(address)->size();
}

// The rules of a field the input carried; a field it lacked is only tested for `required`.
utils::Status CheckRules(const Field& field, const void* address, bool present,
                         const std::string& path) {
  const Rules& rules = field.rules();
  if (!present)
    return rules.required ? utils::Status(FieldError(path, "is required")) : std::nullopt;
  std::optional<std::size_t> list_size;
  switch (field.kind()) {
    case Kind::kText: {
      const auto& text = *static_cast<const std::string*>(address);
      if (rules.required && text.empty()) return FieldError(path, "is required");
      if (auto error =
              CheckBounds(rules, static_cast<double>(CharacterCount(text)), "characters", path)) {
        return error;
      }
      return CheckOneOf(rules, text, path);
    }
    case Kind::kInteger:
      return CheckBounds(rules, static_cast<double>(*static_cast<const std::int64_t*>(address)), "",
                         path);
    case Kind::kFloat:
      return CheckBounds(rules, *static_cast<const double*>(address), "", path);
    case Kind::kTextList:
      list_size = ListSize<std::string>(address);
      break;
    case Kind::kIntegerList:
      list_size = ListSize<std::int64_t>(address);
      break;
    case Kind::kFloatList:
      list_size = ListSize<double>(address);
      break;
    case Kind::kBoolList:
      list_size = ListSize<bool>(address);
      break;
    case Kind::kBool:
    case Kind::kRecord:
    case Kind::kFile:
      return std::nullopt;
  }
  if (rules.required && *list_size == 0) return FieldError(path, "is required");
  return CheckBounds(rules, static_cast<double>(*list_size), "elements", path);
}

utils::Status FillRecord(const FieldList& fields, void* record, const json::object& input,
                         Spelling spelling, FileMap* files, const std::string& prefix) {
  for (const Field& field : fields) {
    const std::string path = prefix + field.Name();
    const json::value* member = input.if_contains(field.Name());
    bool present = false;
    if (auto error = FillField(field, record, member, spelling, files, path, present)) return error;
    if (auto error = CheckRules(field, field.Locate(record), present, path)) return error;
  }
  return std::nullopt;
}

}  // namespace

utils::Status Fill(const FieldList& fields, void* record, const json::object& input,
                   Spelling spelling, FileMap* files) {
  return FillRecord(fields, record, input, spelling, files, "");
}

utils::Status DecodeTyped(web::Context& ctx, const Target& target, std::string_view decoder,
                          std::string_view top,
                          utils::Result<json::value> (*parse)(std::string_view body)) {
  if (target.fields == nullptr) return NoDeclaredFields(decoder);
  utils::Result<std::string> body = ctx.ReadBody();
  if (!body) return body.error();
  if (body->empty()) return utils::Error{std::string(decoder) + ": empty body"};
  utils::Result<json::value> value = parse(*body);
  if (!value) return value.error();
  if (value->is_null()) return Fill(*target.fields, target.record, {}, Spelling::kTyped);
  if (!value->is_object())
    return utils::Error{std::string(decoder) + ": expected " + std::string(top)};
  return Fill(*target.fields, target.record, value->get_object(), Spelling::kTyped);
}

utils::Error NoDeclaredFields(std::string_view decoder) {
  return utils::Error{std::string(decoder) + ": the record declares no fields"};
}

}  // namespace web::binding
