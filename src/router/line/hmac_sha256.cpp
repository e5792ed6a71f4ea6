// The SHA256_* functions are deprecated in OpenSSL 3 (see Sha256Hmac for why they are used):
// CMakeLists.txt compiles this file alone with OPENSSL_SUPPRESS_DEPRECATED, which has to come
// before every OpenSSL header, hmac.hpp's too.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "router/line/hmac.hpp"
#include "router/line/openssl_bytes.hpp"

namespace line {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;
using Block = std::array<unsigned char, kBlock>;

// Starts `state` with `block` (the key, padded) xor `pad` hashed.
bool Absorb(SHA256_CTX& state, const Block& block, unsigned char pad) {
  Block padded;
  for (std::size_t i = 0; i < kBlock; ++i) padded[i] = block[i] ^ pad;
  bool done = SHA256_Init(&state) == 1 && SHA256_Update(&state, padded.data(), kBlock) == 1;
  OPENSSL_cleanse(padded.data(), padded.size());
  return done;
}

}  // namespace

struct Sha256Hmac::Pads {
  SHA256_CTX inner;  // after the key's inner pad
  SHA256_CTX outer;  // after the key's outer pad
};

Sha256Hmac::Sha256Hmac() = default;

Sha256Hmac::~Sha256Hmac() { Forget(); }

std::optional<Digest> Sha256Hmac::Compute(std::string_view key, std::string_view data) {
  if (!key_.Is(key) && !Rekey(key)) return std::nullopt;
  Digest inner{};
  Digest digest{};
  SHA256_CTX state = pads_->inner;
  bool done = SHA256_Update(&state, OpenSslBytes(data), data.size()) == 1 &&
              SHA256_Final(inner.data(), &state) == 1;
  state = pads_->outer;
  done = done && SHA256_Update(&state, inner.data(), inner.size()) == 1 &&
         SHA256_Final(digest.data(), &state) == 1;
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!done) {
    Forget();
    return std::nullopt;
  }
  return digest;
}

// Hashes the key's inner and outer pads (a key longer than a block is hashed first).
bool Sha256Hmac::Rekey(std::string_view key) {
  Forget();
  if (pads_ == nullptr) pads_ = std::make_unique<Pads>();
  Block block{};
  if (key.size() > kBlock) {
    if (SHA256(OpenSslBytes(key), key.size(), block.data()) == nullptr) return false;
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  bool done = Absorb(pads_->inner, block, 0x36) && Absorb(pads_->outer, block, 0x5c);
  OPENSSL_cleanse(block.data(), block.size());
  if (!done) {
    Forget();
    return false;
  }
  key_.Hold(key);
  return true;
}

// After a failure the pads are unknown: the next call hashes them again from the key.
void Sha256Hmac::Forget() {
  key_.Drop();
  if (pads_ != nullptr) OPENSSL_cleanse(pads_.get(), sizeof *pads_);
}

}  // namespace line
