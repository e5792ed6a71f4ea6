#include "router/line/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <limits>

#include "router/line/openssl_bytes.hpp"

namespace line {

void HeldKey::Hold(std::string_view key) {
  Drop();
  key_.assign(key);
  held_ = true;
}

void HeldKey::Drop() {
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  held_ = false;
}

EvpMacHmac::~EvpMacHmac() {
  Forget();
  EVP_MAC_free(mac_);
}

std::optional<Digest> EvpMacHmac::Compute(std::string_view key, std::string_view data) {
  if (!key_.Is(key) && !Rekey(key)) return std::nullopt;
  Digest digest{};
  std::size_t written = 0;
  // Without a key, EVP_MAC_init starts again under the one the context holds.
  bool done = EVP_MAC_init(context_, nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(context_, OpenSslBytes(data), data.size()) == 1 &&
              EVP_MAC_final(context_, digest.data(), &written, digest.size()) == 1 &&
              written == digest.size();
  if (!done) {
    Forget();
    return std::nullopt;
  }
  return digest;
}

bool EvpMacHmac::Rekey(std::string_view key) {
  Forget();
  // The HMAC underneath takes the key's length as an int.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac_ == nullptr) return false;
  context_ = EVP_MAC_CTX_new(mac_);
  char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (context_ == nullptr || EVP_MAC_init(context_, OpenSslBytes(key), key.size(), params) != 1) {
    Forget();
    return false;
  }
  key_.Hold(key);
  return true;
}

// After a failure the context's state is unknown: the next call makes it again from the key.
void EvpMacHmac::Forget() {
  key_.Drop();
  EVP_MAC_CTX_free(context_);  // cleanses the key it holds
  context_ = nullptr;
}

}  // namespace line
