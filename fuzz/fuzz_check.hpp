#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Property checks of the fuzz targets. A broken property aborts, so that libFuzzer keeps the
// input as a crash and names the property in its report.
namespace fuzzcheck {

/// Aborts with `what` on standard error unless `holds`.
inline void Check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

/// The length of the well-formed UTF-8 sequence at `at` in `text`, 0 when none starts there
/// (stray or missing continuation bytes, overlong forms, surrogates, above U+10FFFF). Decodes
/// the code point and checks its range, so that it shares no method with the code under test.
inline std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  const std::size_t length = (lead >> 5) == 0x6    ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 0 || at + length > text.size()) return 0;
  unsigned long code = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next >> 6) != 0x2) return 0;
    code = code << 6 | (next & 0x3Fu);
  }
  static constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

/// Whether all of `text` is well-formed UTF-8.
inline bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

/// Hands `take` the pieces of `text` with each byte that belongs to no well-formed sequence
/// replaced by U+FFFD, in order: runs of well-formed bytes, and the replacements.
template <class Take>
void ForEachSanitisedPiece(std::string_view text, Take take) {
  std::size_t kept = 0;  // where the well-formed bytes not yet handed over begin
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length != 0) {
      i += length;
      continue;
    }
    take(text.substr(kept, i - kept));
    take(std::string_view("\xEF\xBF\xBD"));
    kept = ++i;
  }
  take(text.substr(kept));
}

/// `text` with each byte that belongs to no well-formed sequence replaced by U+FFFD.
inline std::string Utf8Sanitised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachSanitisedPiece(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

/// Whether `sanitised` is `Utf8Sanitised(text)`, found without building that.
inline bool IsSanitisedFrom(std::string_view sanitised, std::string_view text) {
  bool same = true;
  ForEachSanitisedPiece(text, [&](std::string_view piece) {
    same = same && sanitised.starts_with(piece);
    if (same) sanitised.remove_prefix(piece.size());
  });
  return same && sanitised.empty();
}

}  // namespace fuzzcheck
