#include "router/line/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

namespace line {
namespace {

// OpenSSL wants real pointers even for zero lengths; an empty string_view may hold nullptr.
const unsigned char* Bytes(std::string_view text) {
  static const unsigned char kNone = 0;
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<Digest> HmacSha256(std::string_view key, std::string_view data) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  Digest digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(),
           digest.data(), &length) == nullptr ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string Base64(std::span<const unsigned char> bytes) {
  // Four characters for every started group of three bytes, and the NUL that OpenSSL adds.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> LineSignature(std::string_view secret, std::string_view body) {
  std::optional<Digest> digest = HmacSha256(secret, body);
  if (!digest) return std::nullopt;
  return Base64(*digest);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is no secret: the expected signature always has 44 characters.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(Bytes(a), Bytes(b), a.size()) == 0;
}

}  // namespace line
