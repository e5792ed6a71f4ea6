#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/line/hmac.hpp"

// The webhook signature, apart from any HTTP type: HMAC-SHA256 of the raw body under the
// channel secret, written in standard Base64.
namespace line {

/// `bytes` (fewer than 1.5 GiB) in standard Base64 (RFC 4648: "+" and "/", padded with "=").
std::string Base64(std::span<const unsigned char> bytes);

/// The signature the platform sends for `body` under `secret`: a text of 44 characters;
/// none when the digest cannot be computed. Its HMAC state is made for the call.
std::optional<std::string> LineSignature(std::string_view secret, std::string_view body);

/// Whether `signature` is the signature of `body` under `secret` (see LineSignature), compared
/// with ConstantTimeEquals; none when the digest cannot be computed. The HMAC is computed in the
/// caller's `hmac` (an I/O thread keeps one); nothing else is allocated.
std::optional<bool> SignatureMatches(Hmac& hmac, std::string_view secret, std::string_view body,
                                     std::string_view signature);

/// Whether `a` and `b` are the same bytes. Texts of different lengths never match; for equal
/// lengths the time taken does not depend on where the first difference is.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace line
