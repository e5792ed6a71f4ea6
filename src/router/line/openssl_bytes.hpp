#pragma once

#include <string_view>

namespace line {

/// The bytes of `text` for OpenSSL, which wants a real pointer even for zero bytes (an empty
/// string_view may hold nullptr).
inline const unsigned char* OpenSslBytes(std::string_view text) {
  static const unsigned char kNone = 0;
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace line
