/*
 * Reads schema scripts and version lists out of the embedded assets. A version list goes from
 * Asset through DecodeVersions, where ReadList walks each list and ReadText and ReadInt64 fill one
 * entry's fields. The first error stops the decoding and is returned instead of a partial list.
 */
#include <boost/json.hpp>
#include <limits>

#include "modules/schema/schema.hpp"

namespace schema {
namespace {

namespace json = boost::json;

using utils::Error;

Error WrongType(std::string_view where, std::string_view expected) {
  return Error{"json: cannot read " + std::string(where) + ": expected " + std::string(expected)};
}

// A text member; absent or null reads as empty.
utils::Status ReadText(const json::object& entry, std::string_view key, const std::string& where,
                       std::string& out) {
  // Leaves `out` untouched when there is nothing to read, so the empty default comes from the
  // caller's fresh VersionInfo.
  const json::value* value = entry.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return WrongType(where + "." + std::string(key), "a string");
  out = std::string(value->get_string());
  return std::nullopt;
}

// A signed 64-bit member; absent or null reads as 0; fractions and larger numbers are refused.
utils::Status ReadInt64(const json::object& entry, std::string_view key, const std::string& where,
                        std::int64_t& out) {
  const json::value* value = entry.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The parser gives a whole number too large for int64 as uint64, and one with a fraction or
  // exponent as double. So 9223372036854775808 fails this bound, and 1.0 is refused for its kind.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value->is_int64()) {
    out = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= kMax) {
    out = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return WrongType(where + "." + std::string(key), "a 64-bit integer");
  }
  return std::nullopt;
}

// One list member ("versions" or "test"); absent or null reads as an empty list.
utils::Status ReadList(const json::object& doc, std::string_view key,
                       std::vector<VersionInfo>& out) {
  const json::value* value = doc.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array()) return WrongType(key, "an array");
  for (const json::value& item : value->get_array()) {
    // Taken before the entry is appended, so the size is this item's index, given that `out` began
    // empty: a bad third entry is reported as "versions[2].file".
    std::string where = std::string(key) + "[" + std::to_string(out.size()) + "]";
    if (!item.is_object()) return WrongType(where, "an object");
    // The reference holds only until the next emplace_back, which may move the entries.
    VersionInfo& info = out.emplace_back();
    if (auto err = ReadText(item.get_object(), "file", where, info.File)) return err;
    if (auto err = ReadInt64(item.get_object(), "version", where, info.Version)) return err;
  }
  return std::nullopt;
}

}  // namespace

utils::Result<std::string> ReadSchema(std::string_view name) {
  // Without this check an empty name would be looked up as "schema/".
  if (name.empty()) return Error{"name is empty"};
  return Asset("schema/" + std::string(name));
}

utils::Result<DBVersion> DecodeVersions(std::string_view text) {
  boost::system::error_code ec;
  // With an error code passed in, bad syntax is reported through `ec` rather than thrown.
  json::value doc = json::parse(text, ec);
  if (ec) return Error{"json: " + ec.message()};
  if (!doc.is_object()) return WrongType("the version list", "an object");
  DBVersion versions;
  if (auto err = ReadList(doc.get_object(), "versions", versions.Versions)) return *err;
  if (auto err = ReadList(doc.get_object(), "test", versions.Test)) return *err;
  return versions;
}

namespace {

utils::Result<DBVersion> ReadVersionAsset(std::string_view name) {
  utils::Result<std::string> bytes = Asset(name);
  // A failed lookup or unzip keeps its "Asset ..." text, while decoding errors begin with "json:
  // ", which tells the two apart.
  if (!bytes) return bytes.error();
  return DecodeVersions(*bytes);
}

}  // namespace

utils::Result<DBVersion> ReadVersions() { return ReadVersionAsset("schema/dbVersion.json"); }

utils::Result<DBVersion> ReadStoreVersions() {
  return ReadVersionAsset("schema/storeVersion.json");
}

}  // namespace schema
