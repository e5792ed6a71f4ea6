#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "modules/schema/embedded.hpp"
#include "modules/schema/gunzip.hpp"
#include "modules/schema/schema.hpp"

namespace schema {
namespace {

// Appends one byte as "\xNN".
void AppendHexEscape(std::string& out, unsigned char byte) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (0 when it is not one), and
// its code point.
std::size_t Utf8Sequence(std::string_view s, std::uint32_t& code_point) {
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || s.size() < length) return 0;
  code_point = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  return overlong || surrogate || code_point > 0x10ffff ? 0 : length;
}

// `text` in double quotes, escaped the way Go's %q verb does: backslash escapes for quote,
// backslash and the usual control characters, \xNN for other control bytes and for bytes that
// are not UTF-8, \u00NN for the C1 controls.
std::string GoQuote(std::string_view text) {
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetters = "abfnrtv";
  std::string out = "\"";
  while (!text.empty()) {
    auto byte = static_cast<unsigned char>(text[0]);
    std::size_t used = 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (auto named = kNamed.find(static_cast<char>(byte)); named != std::string_view::npos) {
      out += '\\';
      out += kLetters[named];
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendHexEscape(out, byte);
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (std::uint32_t code_point = 0; (used = Utf8Sequence(text, code_point)) == 0) {
      used = 1;
      AppendHexEscape(out, byte);
    } else if (code_point < 0xa0) {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code_point));
      out += buf;
    } else {
      out.append(text.substr(0, used));
    }
    text.remove_prefix(used);
  }
  return out + "\"";
}

AssetTable BuildEmbeddedTable() {
  AssetTable table;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    table.emplace(std::string(file.name), [file] { return LoadAsset(file.name, file.gzip); });
  }
  return table;
}

// Builds the table while the process initialises; the embedded bytes it refers to are
// constant-initialised, so they are there before any dynamic initialisation.
[[maybe_unused]] const AssetTable& kTableAtStart = Assets();

}  // namespace

const AssetTable& Assets() {
  static const AssetTable table = BuildEmbeddedTable();
  return table;
}

utils::Result<std::string> LoadAsset(std::string_view name, std::span<const unsigned char> gzip) {
  utils::Result<std::string> bytes = Gunzip(gzip);
  if (!bytes) return utils::Error{"Read " + GoQuote(name) + ": " + bytes.error().text};
  return bytes;
}

utils::Result<std::string> FindAsset(const AssetTable& table, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto entry = table.find(key);
  if (entry == table.end()) return utils::Error{"Asset " + std::string(name) + " not found"};
  utils::Result<std::string> bytes = entry->second();
  if (!bytes) {
    return utils::Error{"Asset " + std::string(name) +
                        " can't read by error: " + bytes.error().text};
  }
  return bytes;
}

utils::Result<std::string> Asset(std::string_view name) { return FindAsset(Assets(), name); }

}  // namespace schema
