#include "web/tls_context.hpp"

#include "utils/stop_signals.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "utils/log.hpp"

namespace web {
namespace {

// Mozilla's "intermediate" profile for TLS 1.2 (TLS 1.3's suites are OpenSSL's defaults, which
// are the profile's).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// How long a ticket says it may be used; the keys rotate as often, and a ticket stays valid
// across one rotation.
constexpr long kTicketLifetimeSeconds = 3600;
constexpr unsigned char kSessionContext[] = "cardbot";

// OpenSSL's reason for the last failure on this thread, "library: reason"; the queue is
// emptied, so that the next call starts clean.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* library = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  std::string text = library != nullptr ? std::string(library) + ": " : std::string();
  return text + (reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code)));
}

utils::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Error{"open: " + std::string(std::strerror(errno))};
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      utils::Error error{"read: " + std::string(std::strerror(errno))};
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemoryBio(const std::string& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A key file never asks for a pass phrase on the terminal: an encrypted key does not load.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string SubjectOf(X509* certificate) {
  Bio out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

std::string SerialOf(X509* certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

std::int64_t SecondsOf(const ASN1_TIME* time) {
  struct tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&parts));
}

// The warning for a key file that other users may read, empty otherwise.
std::string KeyModeWarning(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IROTH) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return "tls key " + path + ": other users can read it (mode " + mode +
         "); make it readable by its owner and group only (chmod 640)";
}

// Chooses HTTP/1.1 when the client offers it; a client that offers only other protocols gets
// no ALPN answer, and may speak HTTP/1.1 or leave.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
               unsigned int in_size, void*) {
  // The wire form of the one protocol offered: its length, then its name.
  static constexpr unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kOffer, sizeof kOffer, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Encrypts new tickets under the context's current key and opens those of its current and
// previous keys (asking to renew one of the previous).
int TicketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
              EVP_MAC_CTX* mac, int encrypt) {
  const auto* keys = static_cast<const TicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const TicketKeys::Key* key = nullptr;
  if (encrypt) {
    key = &keys->current;
    std::memcpy(name, key->name.data(), key->name.size());
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
  } else if (std::memcmp(name, keys->current.name.data(), 16) == 0) {
    key = &keys->current;
  } else if (std::memcmp(name, keys->previous.name.data(), 16) == 0) {
    key = &keys->previous;
  } else {
    return 0;  // unknown or expired: a full handshake
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->mac.data()),
                                        key->mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  if (EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher.data(), iv, encrypt) != 1) {
    return -1;
  }
  return encrypt || key == &keys->current ? 1 : 2;
}

// The protocol settings of every served context.
bool Configure(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Tickets only: a cache per context would be lost at every renewal and rotation anyway.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(context, kTicketLifetimeSeconds);
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketKey);
  SSL_CTX_set_dh_auto(context, 1);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1 &&
         SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
         SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) == 1;
}

// The context for the pair the files hold now, under the current ticket keys.
utils::Result<std::shared_ptr<const ServedContext>> Renewed(const TlsFiles& files,
                                                                   const TicketKeys& keys) {
  auto pair = LoadCertificatePair(files, std::time(nullptr));
  if (!pair) return pair.error();
  return ServedContext::Make(*pair, keys);
}

}  // namespace

std::string UtcText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  struct tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

CertificatePair::~CertificatePair() {
  X509_free(leaf_);
  sk_X509_pop_free(reinterpret_cast<STACK_OF(X509)*>(chain_), X509_free);
  EVP_PKEY_free(key_);
}

utils::Result<std::shared_ptr<const CertificatePair>> LoadCertificatePair(const TlsFiles& files,
                                                                           std::time_t now) {
  const std::string cert_name = "tls cert " + files.cert + ": ";
  const std::string key_name = "tls key " + files.key + ": ";
  utils::Result<std::string> cert_pem = ReadFile(files.cert);
  if (!cert_pem) return utils::Error{cert_name + cert_pem.error().text};
  utils::Result<std::string> key_pem = ReadFile(files.key);
  if (!key_pem) return utils::Error{key_name + key_pem.error().text};

  std::shared_ptr<CertificatePair> pair(new CertificatePair());
  ERR_clear_error();
  Bio certs = MemoryBio(*cert_pem);
  pair->leaf_ = PEM_read_bio_X509_AUX(certs.get(), nullptr, NoPassphrase, nullptr);
  if (pair->leaf_ == nullptr) return utils::Error{cert_name + "no certificate: " + OpenSslReason()};
  // The rest of the file is the chain, in order.
  auto* chain = sk_X509_new_null();
  pair->chain_ = reinterpret_cast<STACK_OF_X509*>(chain);
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, NoPassphrase, nullptr)) {
    sk_X509_push(chain, next);
  }
  ERR_clear_error();  // the end of the file reads as a failure
  Bio key = MemoryBio(*key_pem);
  pair->key_ = PEM_read_bio_PrivateKey(key.get(), nullptr, NoPassphrase, nullptr);
  if (pair->key_ == nullptr) return utils::Error{key_name + "no private key: " + OpenSslReason()};
  if (X509_check_private_key(pair->leaf_, pair->key_) != 1) {
    return utils::Error{key_name + "does not match the certificate in " + files.cert + ": " +
                        OpenSslReason()};
  }
  pair->not_after_ = SecondsOf(X509_get0_notAfter(pair->leaf_));
  if (X509_cmp_time(X509_get0_notAfter(pair->leaf_), &now) < 0) {
    return utils::Error{cert_name + X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED) +
                        " (on " + UtcText(pair->not_after_) + ")"};
  }
  pair->subject_ = SubjectOf(pair->leaf_);
  pair->serial_ = SerialOf(pair->leaf_);
  pair->warning_ = KeyModeWarning(files.key);
  return std::shared_ptr<const CertificatePair>(std::move(pair));
}

TicketKeys TicketKeys::Rotated(const TicketKeys& before) {
  TicketKeys keys;
  keys.previous = before.current;
  Key& key = keys.current;
  if (RAND_bytes(key.name.data(), key.name.size()) != 1 ||
      RAND_bytes(key.cipher.data(), key.cipher.size()) != 1 ||
      RAND_bytes(key.mac.data(), key.mac.size()) != 1) {
    utils::Fatal("tls: the random generator failed: " + OpenSslReason());
  }
  return keys;
}

ServedContext::~ServedContext() { SSL_CTX_free(context_); }

utils::Result<std::shared_ptr<const ServedContext>> ServedContext::Make(
    std::shared_ptr<const CertificatePair> pair, const TicketKeys& keys) {
  std::shared_ptr<ServedContext> served(new ServedContext(std::move(pair), keys));
  ERR_clear_error();
  served->context_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX* context = served->context_;
  const CertificatePair& loaded = *served->pair_;
  if (context == nullptr || !Configure(context) ||
      SSL_CTX_use_certificate(context, loaded.leaf_) != 1 ||
      SSL_CTX_set1_chain(context, reinterpret_cast<STACK_OF(X509)*>(loaded.chain_)) != 1 ||
      SSL_CTX_use_PrivateKey(context, loaded.key_) != 1) {
    return utils::Error{"tls: cannot set up the context: " + OpenSslReason()};
  }
  // The ticket callback finds its keys here; they live as long as the context's owner, and
  // every connection keeps its owner.
  SSL_CTX_set_app_data(context, const_cast<TicketKeys*>(&served->keys_));
  return std::shared_ptr<const ServedContext>(std::move(served));
}

utils::Result<std::shared_ptr<TlsContext>> TlsContext::Start(TlsFiles files, Timing timing) {
  std::shared_ptr<TlsContext> tls(new TlsContext(std::move(files), timing));
  tls->settled_ = tls->seen_ = StampsOf(tls->files_);
  tls->seen_since_ = std::chrono::steady_clock::now();
  auto pair = LoadCertificatePair(tls->files_, std::time(nullptr));
  if (!pair) return pair.error();
  auto served = ServedContext::Make(*pair, TicketKeys::Rotated(TicketKeys::Rotated({})));
  if (!served) return served.error();
  tls->Publish(*served);
  // The watcher takes no signal: they are for the thread that the process waits on them with.
  utils::NoSignalsHere no_signals;
  tls->watcher_ = std::thread([raw = tls.get()] { raw->Watch(); });
  return tls;
}

TlsContext::~TlsContext() {
  {
    std::lock_guard<std::mutex> held(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const ServedContext> TlsContext::Current() const {
  std::lock_guard<std::mutex> held(lock_);
  return current_;
}

void TlsContext::Publish(std::shared_ptr<const ServedContext> context) {
  not_after_.store(context->Pair().NotAfter(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> held(lock_);
  current_ = std::move(context);
  generation_.fetch_add(1, std::memory_order_release);
}

const std::shared_ptr<const ServedContext>& TlsContext::Cache::Get(const TlsContext& tls) {
  const std::uint64_t generation = tls.Generation();
  if (generation != generation_ || context_ == nullptr) {
    // Taken under the context's lock with the generation it belongs to; a later publication
    // shows as a newer generation at the next connection.
    context_ = tls.Current();
    generation_ = generation;
  }
  return context_;
}

bool TlsContext::FileStamp::operator==(const FileStamp& other) const {
  return found == other.found && device == other.device && inode == other.inode &&
         size == other.size && modified_ns == other.modified_ns;
}

TlsContext::Stamps TlsContext::StampsOf(const TlsFiles& files) {
  auto nanoseconds = [](const timespec& time) {
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  auto stamp_of = [&nanoseconds](const std::string& path) {
    struct stat status{};
    FileStamp stamp;
    // stat follows the links: a renewal that points them at new files shows here.
    if (::stat(path.c_str(), &status) != 0) return stamp;
    stamp.found = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified_ns = nanoseconds(status.st_mtim);
    stamp.changed_ns = nanoseconds(status.st_ctim);
    return stamp;
  };
  return Stamps{stamp_of(files.cert), stamp_of(files.key)};
}

void TlsContext::Watch() {
  auto next_rotation = std::chrono::steady_clock::now() + timing_.rotate_tickets_every;
  std::chrono::milliseconds wait = timing_.check_every;
  std::unique_lock<std::mutex> held(lock_);
  while (!stop_.wait_for(held, wait, [this] { return stopping_; })) {
    held.unlock();
    wait = Look();
    if (std::chrono::steady_clock::now() >= next_rotation) {
      next_rotation += timing_.rotate_tickets_every;
      RotateTickets();
    }
    held.lock();
  }
}

std::chrono::steady_clock::duration TlsContext::StillFor() const {
  using std::chrono::steady_clock;
  const steady_clock::duration seen_for = steady_clock::now() - seen_since_;
  // A missing file has no change time: how long it has been missing is only what was seen.
  if (!seen_.cert.found || !seen_.key.found) return seen_for;
  const std::chrono::nanoseconds changed(std::max(seen_.cert.changed_ns, seen_.key.changed_ns));
  const auto since_change = std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::system_clock::now().time_since_epoch() - changed);
  return std::max(since_change, seen_for);
}

std::chrono::milliseconds TlsContext::Look() {
  const Stamps now = StampsOf(files_);
  if (now != seen_) {
    seen_ = now;
    seen_since_ = std::chrono::steady_clock::now();
  }
  if (seen_ == settled_) return timing_.check_every;
  const auto still = StillFor();
  if (still < timing_.still_for) {
    // Looked at again as soon as it has stood still long enough, if nothing changes meanwhile.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timing_.still_for - still);
    return std::min(timing_.check_every, left);
  }
  auto served = Renewed(files_, Current()->Keys());
  if (served) {
    settled_ = seen_;
    const CertificatePair& loaded = (*served)->Pair();
    if (!loaded.Warning().empty()) utils::LogLine(loaded.Warning());
    utils::LogLine("tls: serving the renewed certificate " + loaded.Subject() + ", expires " +
                   UtcText(loaded.NotAfter()));
    Publish(*served);
  } else if (still >= timing_.broken_after) {
    settled_ = seen_;
    GiveUp(served.error().text);
  }
  return timing_.check_every;
}

void TlsContext::GiveUp(const std::string& error) {
  reload_failures_.fetch_add(1, std::memory_order_relaxed);
  utils::LogLine("tls: keeping the certificate in use (" + Current()->Pair().Subject() +
                 "): " + error);
}

void TlsContext::RotateTickets() {
  std::shared_ptr<const ServedContext> before = Current();
  auto served =
      ServedContext::Make(before->SharedPair(), TicketKeys::Rotated(before->Keys()));
  if (served) Publish(*served);
}

}  // namespace web
