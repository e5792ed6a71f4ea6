#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The webhook signature, apart from any HTTP type: HMAC-SHA256 of the raw body under the
// channel secret, written in standard Base64.
namespace line {

/// A SHA-256 digest.
using Digest = std::array<unsigned char, 32>;

/// HMAC-SHA256 (RFC 2104) of `data` keyed with the bytes of `key`; none when the computation
/// fails. Safe to call from many threads at once: each I/O thread keeps a context of its own.
std::optional<Digest> HmacSha256(std::string_view key, std::string_view data);

/// `bytes` (fewer than 1.5 GiB) in standard Base64 (RFC 4648: "+" and "/", padded with "=").
std::string Base64(std::span<const unsigned char> bytes);

/// The signature the platform sends for `body` under `secret`: a text of 44 characters;
/// none when the digest cannot be computed.
std::optional<std::string> LineSignature(std::string_view secret, std::string_view body);

/// Whether `signature` is the signature of `body` under `secret` (see LineSignature), compared
/// with ConstantTimeEquals; none when the digest cannot be computed. Allocates nothing.
std::optional<bool> SignatureMatches(std::string_view secret, std::string_view body,
                                     std::string_view signature);

/// Whether `a` and `b` are the same bytes. Texts of different lengths never match; for equal
/// lengths the time taken does not depend on where the first difference is.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace line
