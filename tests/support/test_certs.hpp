#pragma once

// Certificates made at test time: an ECDSA P-256 test authority and the pairs it issues,
// written as PEM files (the key with mode 600). No key is ever committed.

#include <chrono>
#include <string>

namespace support {

/// Where a pair's files went.
struct PairFiles {
  std::string cert;  // the certificate, then the authority's (the chain)
  std::string key;
};

/// What to issue.
struct Issue {
  long serial = 1;
  std::string common_name = "localhost";
  /// Validity relative to now.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  bool rsa = false;  // an RSA 2048 key instead of ECDSA P-256
};

/// A test authority whose certificate is `dir`/ca.pem.
class TestAuthority {
 public:
  explicit TestAuthority(std::string dir);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  /// The authority's certificate (PEM), for clients to trust.
  const std::string& CaFile() const { return ca_file_; }
  /// Issues a certificate for 127.0.0.1 and `issue.common_name` and writes `dir`/NAME.pem and
  /// `dir`/NAME.key.
  PairFiles Write(const std::string& name, const Issue& issue) const;

 private:
  std::string dir_;
  std::string ca_file_;
  void* key_;   // EVP_PKEY
  void* cert_;  // X509
};

}  // namespace support
