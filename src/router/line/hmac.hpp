#pragma once

#include <openssl/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// HMAC-SHA256 (RFC 2104) with the key's state kept from one call to the next, built two ways on
// OpenSSL. The build chooses the one the service computes with (line::Hmac, below): CARDBOT_HMAC
// in router/line/CMakeLists.txt, SHA256 or EVP_MAC.
#ifndef CARDBOT_HMAC_OVER_SHA256
#error "CARDBOT_HMAC_OVER_SHA256 comes from cardbot_line's compile definitions"
#endif

namespace line {

/// A SHA-256 digest.
using Digest = std::array<unsigned char, 32>;

/// The key a keyed state was made for, wiped when it is dropped.
class HeldKey {
 public:
  HeldKey() = default;
  ~HeldKey() { Drop(); }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  bool Is(std::string_view key) const { return held_ && key == key_; }
  void Hold(std::string_view key);
  void Drop();

 private:
  std::string key_;
  bool held_ = false;  // an empty key is a key too
};

/// Over OpenSSL's EVP_MAC ("HMAC" with the digest "SHA256"): one context, keyed when the key
/// changes and started again under the same key for each call (EVP_MAC_init without a key), so
/// that no context is made per call. OpenSSL 3.0 still allocates inside: its restart and its
/// final step each copy a keyed SHA-256 state into a new one. Not for two threads at once.
class EvpMacHmac {
 public:
  EvpMacHmac() = default;
  ~EvpMacHmac();
  EvpMacHmac(const EvpMacHmac&) = delete;
  EvpMacHmac& operator=(const EvpMacHmac&) = delete;

  /// The HMAC of `data` under `key`; none when OpenSSL fails (the next call starts from the key).
  std::optional<Digest> Compute(std::string_view key, std::string_view data);

 private:
  bool Rekey(std::string_view key);
  void Forget();

  EVP_MAC* mac_ = nullptr;  // fetched on the first key, kept
  EVP_MAC_CTX* context_ = nullptr;
  HeldKey key_;
};

#if CARDBOT_HMAC_OVER_SHA256
/// Over SHA256_Init/Update/Final, with the key's inner and outer pads hashed once per key: their
/// state is a plain struct, so each call starts from a copy of it, with no allocation and no
/// dispatch through a provider. OpenSSL 3 marks these functions deprecated; the block function
/// underneath is the one the EVP path runs. Not for two threads at once.
class Sha256Hmac {
 public:
  Sha256Hmac();
  ~Sha256Hmac();
  Sha256Hmac(const Sha256Hmac&) = delete;
  Sha256Hmac& operator=(const Sha256Hmac&) = delete;

  /// The HMAC of `data` under `key`; none when OpenSSL fails (the next call starts from the key).
  std::optional<Digest> Compute(std::string_view key, std::string_view data);

 private:
  struct Pads;  // the SHA256_CTX pair, kept out of this header with the deprecated type
  bool Rekey(std::string_view key);
  void Forget();

  std::unique_ptr<Pads> pads_;  // made on the first key, kept
  HeldKey key_;
};

/// The HMAC the service computes with: Sha256Hmac, the faster and the one that allocates
/// nothing. On the 1-event body (570 bytes; bench_webhook's BM_Hmac, release build, one core,
/// OpenSSL 3.0) it takes 0.34 µs against EvpMacHmac's 0.42 µs (10 events, 5 KB: 2.39 against
/// 2.47 µs), and a whole 1-event webhook request (bench_allocations) makes no allocation against
/// EvpMacHmac's two.
///
/// The day OpenSSL drops the SHA256_* functions, configuring stops and says so: make EVP_MAC the
/// default of CARDBOT_HMAC (router/line/CMakeLists.txt), then delete hmac_sha256.cpp, this
/// class and the switch. The digests stay the same; the tests run every build there is.
using Hmac = Sha256Hmac;
#else
using Hmac = EvpMacHmac;
#endif

}  // namespace line
