#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace config {

/// The configuration file's settings. A key the file leaves out leaves its field zero or empty.
struct Config {
  /// The `database` section.
  struct Database {
    std::string Host;
    std::int64_t Port = 0;
    std::string User;
    std::string Pass;
    std::string DB;
    // TLS to the server: empty (absent) for none, as before the keys existed, or one of
    // disable, require, verify-ca, verify-full; and the authority's certificate file.
    std::string SslMode{};
    std::string SslRootCert{};
    bool operator==(const Database&) const = default;
  };
  /// The `line` section: the LINE channel's credentials.
  struct Line {
    std::string Access;
    std::string Secret;
    bool operator==(const Line&) const = default;
  };
  /// The `redis` section (kept, read by no operation).
  struct Redis {
    std::string Host;
    std::int64_t Port = 0;
    std::string Prefix;
    bool operator==(const Redis&) const = default;
  };
  /// The `tcgplayer` section (kept, read by no operation).
  struct TCGPlayer {
    std::string PublicKey;
    std::string PrivateKey;
    bool operator==(const TCGPlayer&) const = default;
  };
  /// The `monitor` section: the monitoring listener; none without a port.
  struct Monitor {
    std::string Host;
    std::int64_t Port = 0;
    bool operator==(const Monitor&) const = default;
  };
  /// The `shutdown` section: how the service drains on a stop signal, in whole seconds, each
  /// 0 to kMaxShutdownSeconds (0: the quick drain).
  struct Shutdown {
    /// Before the listener closes: keep serving, every answer closing its connection.
    std::int64_t Delay = 0;
    /// Then: wait up to this long for requests being read.
    std::int64_t Grace = 0;
    bool operator==(const Shutdown&) const = default;
  };
  /// The `tls` section: the service port's certificate (PEM, with its chain) and key (PEM);
  /// the port speaks HTTPS only when it names them.
  struct Tls {
    std::string Cert;
    std::string Key;
    bool operator==(const Tls&) const = default;
  };

  /// The `events` section: where the events of acknowledged webhooks are kept. Without it, or
  /// with `store: memory`, in the process's memory alone.
  struct Events {
    /// "memory" (or empty: the same) or "database".
    std::string Store{};
    /// Hours a handled event's id is kept to know a repeat, 0 to kMaxKeepHours; 0 means
    /// kDefaultKeepHours.
    std::int64_t KeepHours = 0;
    /// Runs of a failing handler before its event is set aside as failed, 0 to kMaxAttempts;
    /// 0 means kDefaultAttempts.
    std::int64_t Attempts = 0;
    bool operator==(const Events&) const = default;
  };

  std::int64_t Port = 0;
  Database Database;
  Line Line;
  Redis Redis;
  TCGPlayer TCGPlayer;
  Monitor Monitor;
  Shutdown Shutdown;
  Tls Tls;
  Events Events;

  bool operator==(const Config&) const = default;
};

// The fields above hide the section types of the same name inside Config; these names reach
// them (config::Database is the same type as `struct Config::Database`).
using Database = struct Config::Database;
using Line = struct Config::Line;
using Redis = struct Config::Redis;
using TCGPlayer = struct Config::TCGPlayer;
using Monitor = struct Config::Monitor;
using Shutdown = struct Config::Shutdown;
using Tls = struct Config::Tls;
using Events = struct Config::Events;

/// The largest `shutdown.delay` and `shutdown.grace`, in seconds.
inline constexpr std::int64_t kMaxShutdownSeconds = 3600;

/// `events.store`'s word for the durable store.
inline constexpr std::string_view kDatabaseStore = "database";
/// The largest `events.keep_hours` (a year), and the hours that 0 stands for.
inline constexpr std::int64_t kMaxKeepHours = 8760;
inline constexpr std::int64_t kDefaultKeepHours = 24;
/// The largest `events.attempts`, and the runs that 0 stands for.
inline constexpr std::int64_t kMaxAttempts = 100;
inline constexpr std::int64_t kDefaultAttempts = 5;

/// Whether the events section asks for the durable store (`store: database`).
inline bool StoresInDatabase(const Events& events) { return events.Store == kDatabaseStore; }

/// The configuration of this run, set by LoadConfig and only read afterwards.
extern Config CurrentConfig;

/// Decodes the YAML text `yaml` into `out` (which the caller has zeroed): exact keys, unknown
/// keys ignored, a later duplicate replaces the earlier value whole, YAML 1.1's merge key "<<"
/// fills the keys that a mapping leaves out, null leaves the zero value. On failure `out` holds
/// what was decoded and the error is "yaml: ..." (syntax) or "yaml: unmarshal errors:" with
/// one line per value of the wrong kind, in document order. Every document of the text must be
/// well-formed; only the first is decoded. A file whose kinds are right can still hold a value
/// out of its bounds: the error then names the key and its bounds (see the `shutdown` and
/// `events` sections).
utils::Status DecodeConfig(std::string_view yaml, Config& out);

/// Finds, reads and decodes the configuration file into a fresh CurrentConfig. Only the first
/// of `paths` is consulted; when there is none, or it is empty, config.yml in the working
/// directory is used. Errors: the system's error for the working directory,
/// "config file not exists", the reading error, or the decoder's error.
utils::Status LoadConfig(const std::vector<std::string>& paths = {});

}  // namespace config
