#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace support {
namespace {

EVP_PKEY* NewKey(bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("cannot make a test key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("cannot make a test extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate of `key` for `name`, signed by `issuer_key` (itself when `issuer` is null).
X509* NewCertificate(EVP_PKEY* key, const Issue& issue, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issue.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(issue.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(issue.not_after.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issue.common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    const std::string names = "DNS:" + issue.common_name + ",IP:127.0.0.1";
    AddExtension(cert, signer, NID_subject_alt_name, names.c_str());
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Appends `write`'s PEM to `path` (created with `mode`).
template <class Write>
void WritePem(const std::string& path, const char* how, mode_t mode, Write write) {
  FILE* file = std::fopen(path.c_str(), how);
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
  write(file);
  std::fclose(file);
}

}  // namespace

TestAuthority::TestAuthority(std::string dir)
    : dir_(std::move(dir)), ca_file_(dir_ + "/ca.pem"), key_(NewKey(false)) {
  auto* key = static_cast<EVP_PKEY*>(key_);
  Issue ca{.serial = 1, .common_name = "cardbot test authority", .not_after = std::chrono::hours(48)};
  cert_ = NewCertificate(key, ca, nullptr, key);
  WritePem(ca_file_, "w", 0644, [this](FILE* f) { PEM_write_X509(f, static_cast<X509*>(cert_)); });
}

TestAuthority::~TestAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

PairFiles TestAuthority::Write(const std::string& name, const Issue& issue) const {
  PairFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  EVP_PKEY* key = NewKey(issue.rsa);
  X509* cert = NewCertificate(key, issue, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_));
  WritePem(files.cert, "w", 0644, [&](FILE* f) {
    PEM_write_X509(f, cert);
    PEM_write_X509(f, static_cast<X509*>(cert_));
  });
  WritePem(files.key, "w", 0600, [&](FILE* f) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace support
