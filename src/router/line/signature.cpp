#include "router/line/signature.hpp"

// See ThreadHmac for why the deprecated SHA-256 functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>

#include "web/io_thread.hpp"

namespace line {
namespace {

// OpenSSL wants real pointers even for zero lengths; an empty string_view may hold nullptr.
const unsigned char* Bytes(std::string_view text) {
  static const unsigned char kNone = 0;
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

// HMAC-SHA256 (RFC 2104) over OpenSSL's SHA-256, with the key's pads hashed once per key. Each
// I/O thread keeps one (in its web::IoThread); another thread makes one for the call.
//
// It is built on SHA256_Init/Update/Final, which OpenSSL 3 marks deprecated, because their state
// is a plain struct that a copy restarts: the EVP interfaces (EVP_MAC, EVP_MD_CTX_copy_ex) copy a
// keyed state only by allocating a new one, twice per digest, and dispatch through the provider
// on every step. The block function underneath is the same one the EVP path runs.
class ThreadHmac {
 public:
  ThreadHmac() = default;
  ~ThreadHmac() { Forget(); }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  std::optional<Digest> Compute(std::string_view key, std::string_view data) {
    if ((!keyed_ || key != key_) && !Rekey(key)) return std::nullopt;
    Digest inner{};
    Digest digest{};
    SHA256_CTX state = inner_;
    bool done = SHA256_Update(&state, Bytes(data), data.size()) == 1 &&
                SHA256_Final(inner.data(), &state) == 1;
    state = outer_;
    done = done && SHA256_Update(&state, inner.data(), inner.size()) == 1 &&
           SHA256_Final(digest.data(), &state) == 1;
    OPENSSL_cleanse(&state, sizeof state);
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!done) return std::nullopt;
    return digest;
  }

 private:
  static constexpr std::size_t kBlock = SHA256_CBLOCK;

  // Hashes the key's inner and outer pads (a key longer than a block is hashed first).
  bool Rekey(std::string_view key) {
    Forget();
    std::array<unsigned char, kBlock> block{};
    if (key.size() > kBlock) {
      if (SHA256(Bytes(key), key.size(), block.data()) == nullptr) return false;
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    bool done = Absorb(inner_, block, 0x36) && Absorb(outer_, block, 0x5c);
    OPENSSL_cleanse(block.data(), block.size());
    if (!done) return false;
    key_.assign(key);
    keyed_ = true;
    return true;
  }

  static bool Absorb(SHA256_CTX& state, const std::array<unsigned char, kBlock>& block,
                     unsigned char pad) {
    std::array<unsigned char, kBlock> padded;
    for (std::size_t i = 0; i < kBlock; ++i) padded[i] = block[i] ^ pad;
    bool done = SHA256_Init(&state) == 1 && SHA256_Update(&state, padded.data(), kBlock) == 1;
    OPENSSL_cleanse(padded.data(), padded.size());
    return done;
  }

  // After a failure the state is unknown: the next call starts from the key.
  void Forget() {
    keyed_ = false;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }

  SHA256_CTX inner_{};  // after the key's inner pad
  SHA256_CTX outer_{};  // after the key's outer pad
  std::string key_;
  bool keyed_ = false;
};

}  // namespace

std::optional<Digest> HmacSha256(std::string_view key, std::string_view data) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  if (web::IoThread* thread = web::IoThread::Current()) {
    return thread->Local<ThreadHmac>().Compute(key, data);
  }
  ThreadHmac hmac;
  return hmac.Compute(key, data);
}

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
  std::optional<Digest> digest = HmacSha256(secret, body);
  if (!digest) return std::nullopt;
  return Base64(*digest);
}

std::optional<bool> SignatureMatches(std::string_view secret, std::string_view body,
                                     std::string_view signature) {
  std::optional<Digest> digest = HmacSha256(secret, body);
  if (!digest) return std::nullopt;
  std::array<char, Base64Room(std::tuple_size_v<Digest>)> text;
  return ConstantTimeEquals(std::string_view(text.data(), EncodeBase64(*digest, text.data())),
                            signature);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is no secret: the expected signature always has 44 characters.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(Bytes(a), Bytes(b), a.size()) == 0;
}

}  // namespace line
