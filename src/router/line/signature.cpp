#include "router/line/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <tuple>

#include "router/line/openssl_bytes.hpp"

namespace line {
namespace {

// Four characters for every started group of three bytes, and the NUL that OpenSSL adds.
constexpr std::size_t Base64Room(std::size_t bytes) { return 4 * ((bytes + 2) / 3) + 1; }

// Writes `bytes` in Base64 to `text`, which has Base64Room(bytes.size()) characters; returns how
// many it wrote, the NUL left out.
std::size_t EncodeBase64(std::span<const unsigned char> bytes, char* text) {
  return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text),
                                                  bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace

std::string Base64(std::span<const unsigned char> bytes) {
  std::string text(Base64Room(bytes.size()), '\0');
  text.resize(EncodeBase64(bytes, text.data()));
  return text;
}

std::optional<std::string> LineSignature(std::string_view secret, std::string_view body) {
  Hmac hmac;
  std::optional<Digest> digest = hmac.Compute(secret, body);
  if (!digest) return std::nullopt;
  return Base64(*digest);
}

std::optional<bool> SignatureMatches(Hmac& hmac, std::string_view secret, std::string_view body,
                                     std::string_view signature) {
  std::optional<Digest> digest = hmac.Compute(secret, body);
  if (!digest) return std::nullopt;
  std::array<char, Base64Room(std::tuple_size_v<Digest>)> text;
  return ConstantTimeEquals(std::string_view(text.data(), EncodeBase64(*digest, text.data())),
                            signature);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is no secret: the expected signature always has 44 characters.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(OpenSslBytes(a), OpenSslBytes(b), a.size()) == 0;
}

}  // namespace line
