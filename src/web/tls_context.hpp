#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/result.hpp"

// OpenSSL's own declarations of its types, so that this header needs none of its headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct stack_st_X509 STACK_OF_X509;

namespace web {

/// The PEM files of the service port's certificate (with its chain) and key, as absolute paths.
struct TlsFiles {
  std::string cert;
  std::string key;
};

/// A certificate with its chain and the key that matches it, checked and ready to serve.
class CertificatePair {
 public:
  ~CertificatePair();
  CertificatePair(const CertificatePair&) = delete;
  CertificatePair& operator=(const CertificatePair&) = delete;

  /// The certificate's subject, as RFC 2253 writes it ("CN=example.org,O=...").
  const std::string& Subject() const { return subject_; }
  /// When the certificate expires, in seconds since 1970 (UTC).
  std::int64_t NotAfter() const { return not_after_; }
  /// The certificate's serial number in hexadecimal.
  const std::string& Serial() const { return serial_; }
  /// A warning for the operator, empty when there is none (a key readable by other users).
  const std::string& Warning() const { return warning_; }

 private:
  friend utils::Result<std::shared_ptr<const CertificatePair>> LoadCertificatePair(
      const TlsFiles&, std::time_t);
  friend class ServedContext;
  CertificatePair() = default;

  X509* leaf_ = nullptr;
  STACK_OF_X509* chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string subject_;
  std::int64_t not_after_ = 0;
  std::string serial_;
  std::string warning_;
};

/// Reads and checks the pair that `files` name, at time `now`. Errors name the file and the
/// reason (the system's, or OpenSSL's): a file missing or unreadable, no certificate or no key
/// in it, a key that does not match the certificate, a certificate that has expired.
utils::Result<std::shared_ptr<const CertificatePair>> LoadCertificatePair(const TlsFiles& files,
                                                                           std::time_t now);

/// The keys that encrypt session tickets: new tickets under `current`, and tickets made under
/// `previous` still accepted (and renewed), so that a rotation does not cost every client its
/// resumption.
struct TicketKeys {
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipher{};
    std::array<unsigned char, 32> mac{};
  };
  Key current;
  Key previous;

  /// `current` fresh from the random generator, `previous` the current one of `before`.
  static TicketKeys Rotated(const TicketKeys& before);
};

/// One SSL_CTX for serving: a pair and ticket keys, with the service's protocol settings:
/// TLS 1.2 and 1.3 only, Mozilla's "intermediate" cipher suites, ALPN "http/1.1", tickets
/// under its keys, no renegotiation, no compression, buffers released while idle. Immutable;
/// connections keep the one they began with.
class ServedContext {
 public:
  /// A context serving `pair` with `keys`; the error names OpenSSL's reason when it cannot be
  /// made (memory).
  static utils::Result<std::shared_ptr<const ServedContext>> Make(
      std::shared_ptr<const CertificatePair> pair, const TicketKeys& keys);
  ~ServedContext();
  ServedContext(const ServedContext&) = delete;
  ServedContext& operator=(const ServedContext&) = delete;

  SSL_CTX* Native() const { return context_; }
  const CertificatePair& Pair() const { return *pair_; }
  const std::shared_ptr<const CertificatePair>& SharedPair() const { return pair_; }
  const TicketKeys& Keys() const { return keys_; }

 private:
  ServedContext(std::shared_ptr<const CertificatePair> pair, const TicketKeys& keys)
      : pair_(std::move(pair)), keys_(keys) {}

  std::shared_ptr<const CertificatePair> pair_;
  TicketKeys keys_;
  SSL_CTX* context_ = nullptr;
};

/// The service port's TLS: the context that new handshakes use, replaced without a restart
/// when the files change (a renewal) and when the ticket keys rotate. A thread of its own
/// looks at the files every `check_every`, through their links (what the paths resolve to
/// now). A pair that changed is loaded once both files have stood still for `still_for`, so
/// that no file is read while it is being written. One that does not load keeps the current
/// pair and is tried again at each look while it changes no more, since a deployment may copy
/// one file of the pair after the other; once it has stood still for `broken_after` and still
/// does not load, it is given up on with one line on standard error and a count. Connections
/// keep the context they began with.
class TlsContext {
 public:
  struct Timing {
    std::chrono::milliseconds check_every{2000};
    std::chrono::milliseconds still_for{1000};
    // Longer than a deployment takes between its copies of the two files: one that copies the
    // certificate and then the key, even seconds apart, counts no failure.
    std::chrono::milliseconds broken_after{10000};
    std::chrono::milliseconds rotate_tickets_every{std::chrono::hours(1)};
  };

  /// Loads the pair (LoadCertificatePair's errors) and starts watching the files.
  static utils::Result<std::shared_ptr<TlsContext>> Start(TlsFiles files, Timing timing);
  static utils::Result<std::shared_ptr<TlsContext>> Start(TlsFiles files) {
    return Start(std::move(files), Timing{});
  }
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  /// The context that new handshakes use now. Takes a lock: for Cache, which asks only when
  /// Generation() has changed.
  std::shared_ptr<const ServedContext> Current() const;
  /// Changes whenever Current() does; readable from any thread without a lock.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  /// Renewed pairs given up on (still not loading after broken_after), since the start.
  /// Readable from any thread.
  std::uint64_t ReloadFailures() const { return reload_failures_.load(std::memory_order_relaxed); }
  /// When the served certificate expires (seconds since 1970). Readable from any thread.
  std::int64_t NotAfter() const { return not_after_.load(std::memory_order_relaxed); }

  /// One I/O thread's copy of Current(), refreshed when the generation changes: handshakes
  /// take no lock. Used by its own thread only.
  class Cache {
   public:
    const std::shared_ptr<const ServedContext>& Get(const TlsContext& tls);

   private:
    std::shared_ptr<const ServedContext> context_;
    std::uint64_t generation_ = 0;
  };

 private:
  struct FileStamp {
    bool found = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    // When the file last changed in any way (written, renamed, its mode set), on the system
    // clock: how long it has stood still. Not part of what identifies its contents.
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp& other) const;
  };
  struct Stamps {
    FileStamp cert, key;
    bool operator==(const Stamps&) const = default;
  };
  static Stamps StampsOf(const TlsFiles& files);

  TlsContext(TlsFiles files, Timing timing) : files_(std::move(files)), timing_(timing) {}
  void Publish(std::shared_ptr<const ServedContext> context);
  void Watch();
  // Looks at the files and loads a pair that changed and has stood still; returns how long to
  // wait before the next look.
  std::chrono::milliseconds Look();
  // How long the pair seen last has stood still: by the files' own change times, or since this
  // watcher first saw it so, whichever is longer (the change times may lie ahead of the clock).
  std::chrono::steady_clock::duration StillFor() const;
  void GiveUp(const std::string& error);
  void RotateTickets();

  const TlsFiles files_;
  const Timing timing_;
  mutable std::mutex lock_;
  std::shared_ptr<const ServedContext> current_;  // guarded by lock_
  std::atomic<std::uint64_t> generation_ = 0;
  std::atomic<std::uint64_t> reload_failures_ = 0;
  std::atomic<std::int64_t> not_after_ = 0;
  // The watcher's own: the pair it settled on last (the one served, or one given up on), and
  // the one it saw last, since when.
  Stamps settled_;
  Stamps seen_;
  std::chrono::steady_clock::time_point seen_since_;
  bool stopping_ = false;  // guarded by lock_
  std::condition_variable stop_;
  std::thread watcher_;
};

/// "2027-03-01 12:00:00 UTC" for `seconds` since 1970.
std::string UtcText(std::int64_t seconds);

}  // namespace web
