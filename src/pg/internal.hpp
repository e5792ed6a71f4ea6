#pragma once

// Helpers shared by the pg sources; not part of the client's interface.

#include <string>
#include <string_view>

namespace pg {

/// libpq's message text without the line break(s) it ends with; empty for null.
inline std::string TrimmedText(const char* message) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace pg
