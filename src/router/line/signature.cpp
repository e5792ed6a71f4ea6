#include "router/line/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <limits>
#include <memory>
#include <string>

#include "web/io_thread.hpp"

namespace line {
namespace {

// OpenSSL wants real pointers even for zero lengths; an empty string_view may hold nullptr.
const unsigned char* Bytes(std::string_view text) {
  static const unsigned char kNone = 0;
  return text.empty() ? &kNone : reinterpret_cast<const unsigned char*>(text.data());
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// OpenSSL 3's one-shot HMAC() looks up the HMAC and SHA-256 implementations on every call, which
// costs more than hashing a webhook body. The implementation is fetched once per process, and
// each I/O thread keeps a context bound to SHA-256 and to the last key it was given (in its
// web::IoThread); another thread makes one for the call.
class ThreadHmac {
 public:
  ThreadHmac() {
    static const std::unique_ptr<EVP_MAC, MacDeleter> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (hmac == nullptr) return;
    context_.reset(EVP_MAC_CTX_new(hmac.get()));
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (context_ != nullptr && EVP_MAC_CTX_set_params(context_.get(), params) != 1) {
      context_.reset();
    }
  }
  ~ThreadHmac() { Forget(); }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  std::optional<Digest> Compute(std::string_view key, std::string_view data) {
    if (context_ == nullptr || !Init(key)) return std::nullopt;
    Digest digest{};
    std::size_t length = 0;
    if (EVP_MAC_update(context_.get(), Bytes(data), data.size()) != 1 ||
        EVP_MAC_final(context_.get(), digest.data(), &length, digest.size()) != 1 ||
        length != digest.size()) {
      Forget();
      return std::nullopt;
    }
    return digest;
  }

 private:
  // Starts a computation under `key`; the key's pads are derived again only when it changed.
  bool Init(std::string_view key) {
    if (keyed_ && key == key_) {
      if (EVP_MAC_init(context_.get(), nullptr, 0, nullptr) == 1) return true;
      Forget();
      return false;
    }
    Forget();
    if (EVP_MAC_init(context_.get(), Bytes(key), key.size(), nullptr) != 1) return false;
    key_.assign(key);
    keyed_ = true;
    return true;
  }

  // After a failure the context's state is unknown: the next call starts from the key.
  void Forget() {
    keyed_ = false;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  std::unique_ptr<EVP_MAC_CTX, MacDeleter> context_;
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
