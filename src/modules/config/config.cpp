#include "modules/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include "modules/config/yaml_document.hpp"
#include "modules/config/yaml_scalar.hpp"
#include "utils/paths.hpp"

namespace config {

Config CurrentConfig;

namespace {

using yaml::Node;

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// The short tag of a node: its own tag ("!" asks for no resolution: a text), or what its form
// resolves to.
std::string TagOf(const Node& node) {
  if (node.tag.starts_with(kStandardTagPrefix)) {
    return "!!" + node.tag.substr(kStandardTagPrefix.size());
  }
  if (!node.tag.empty() && node.tag != "!") return node.tag;  // a local tag such as !secret
  if (node.kind == Node::Kind::Mapping) return "!!map";
  if (node.kind == Node::Kind::Sequence) return "!!seq";
  if (node.plain && node.tag.empty()) return std::string(ResolvePlainTag(node.text));
  return "!!str";  // quoted, block or "!"
}

bool IsNull(const Node* node) { return node == nullptr || TagOf(*node) == "!!null"; }

// YAML 1.1's merge key: a plain "<<", or a key tagged !!merge.
bool IsMergeKey(const Node& key) {
  if (key.kind != Node::Kind::Scalar) return false;
  return key.tag == "tag:yaml.org,2002:merge" || (key.plain && key.tag.empty() && key.text == "<<");
}

// The value of a mapping's last merge key, null when it has none.
const Node* MergeValue(const Node& map) {
  const Node* merge = nullptr;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    if (IsMergeKey(*map.items[i])) merge = map.items[i + 1];
  }
  return merge;
}

// The nodes that a merge key's value merges, in order: one mapping, or a sequence's items.
std::vector<const Node*> MergeSources(const Node& merge) {
  if (merge.kind == Node::Kind::Sequence) return merge.items;
  return {&merge};
}

// The value that `key` has in `map`: its last entry there (a later key replaces an earlier one
// whole), else its value in the mappings merged into `map`, the earlier of them first.
const Node* Lookup(const Node& map, std::string_view key) {
  const Node* value = nullptr;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Node& entry = *map.items[i];
    if (entry.kind == Node::Kind::Scalar && entry.text == key && !IsMergeKey(entry)) {
      value = map.items[i + 1];
    }
  }
  const Node* merge = MergeValue(map);
  if (value != nullptr || merge == nullptr) return value;
  for (const Node* source : MergeSources(*merge)) {
    if (source->kind != Node::Kind::Mapping) continue;
    if (const Node* merged = Lookup(*source, key)) return merged;
  }
  return nullptr;
}

// The words that a text setting allows, and its name in the file for the error that names them.
struct Words {
  std::string_view setting;
  std::span<const std::string_view> allowed;

  bool Allows(std::string_view text) const {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
  }
  // "database.sslmode (one of disable, require)"
  std::string Describe() const {
    std::string text = std::string(setting) + " (one of ";
    for (std::string_view word : allowed) {
      if (word != allowed.front()) text += ", ";
      text += word;
    }
    return text + ")";
  }
};

// Fills fields from the composed nodes the way a record decoder does: declared keys only,
// values of the wrong kind collected as errors while the rest of the document is still decoded.
// Only the value that counts for a key is decoded, so a value that a later key or the
// mapping's own key replaces is never looked at, whatever its kind.
class Decoder {
 public:
  // Whether `node` is a mapping to decode into the record named `kind`: null leaves the record
  // zero, anything else but a mapping is an error, and so is a merged value that is not one.
  bool Mapping(const Node* node, std::string_view kind) {
    if (IsNull(node)) return false;
    if (node->kind != Node::Kind::Mapping) {
      Reject(*node, kind);
      return false;
    }
    CheckMerges(*node, kind);
    return true;
  }

  // A text field takes any scalar as written; one that takes only some words refuses others.
  void Text(const Node& node, std::string& out, const Words* words = nullptr) {
    if (IsNull(&node)) return;
    if (node.kind != Node::Kind::Scalar) return Reject(node, "string");
    if (words != nullptr && !words->Allows(node.text)) return Reject(node, words->Describe());
    out = node.text;
  }

  // An integer field takes a scalar that resolves to an integer and fits 64 bits.
  void Int(const Node& node, std::int64_t& out) {
    if (IsNull(&node)) return;
    std::optional<std::int64_t> value;
    if (node.kind == Node::Kind::Scalar && TagOf(node) == "!!int") value = ParseYamlInt(node.text);
    if (!value) return Reject(node, "int64");
    out = *value;
  }

  // The errors in the file's order, each value once although aliases may reach it twice.
  utils::Status Result() {
    if (errors_.empty()) return std::nullopt;
    std::sort(errors_.begin(), errors_.end());
    errors_.erase(std::unique(errors_.begin(), errors_.end()), errors_.end());
    std::string text = "yaml: unmarshal errors:";
    for (const auto& [order, error] : errors_) text += "\n  " + error;
    return utils::Error{text};
  }

 private:
  void CheckMerges(const Node& map, std::string_view kind) {
    const Node* merge = MergeValue(map);
    if (merge == nullptr) return;
    for (const Node* source : MergeSources(*merge)) {
      if (source->kind == Node::Kind::Mapping) {
        CheckMerges(*source, kind);
      } else {
        Reject(*source, kind);
      }
    }
  }

 public:
  // Refuses `node` as a value for `kind`, in the form of a type error.
  void Reject(const Node& node, std::string_view kind) {
    std::string error = "line " + std::to_string(node.line) + ": cannot unmarshal " + TagOf(node);
    if (node.kind == Node::Kind::Scalar) error += " `" + node.text + "`";
    error += " into " + std::string(kind);
    errors_.emplace_back(node.order, std::move(error));
  }

 private:
  std::vector<std::pair<std::size_t, std::string>> errors_;
};

// One scalar field of a section: its key in the file, the member it fills and, for a text that
// takes only some words, those.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
  const Words* words = nullptr;
};

template <class Record, size_t N>
void DecodeSection(Decoder& decoder, const Node* node, std::string_view kind,
                   const std::array<Field<Record>, N>& fields, Record& out) {
  if (!decoder.Mapping(node, kind)) return;
  for (const Field<Record>& field : fields) {
    const Node* value = Lookup(*node, field.key);
    if (value == nullptr) continue;
    if (auto text = std::get_if<std::string Record::*>(&field.member)) {
      decoder.Text(*value, out.**text, field.words);
    } else {
      decoder.Int(*value, out.*std::get<std::int64_t Record::*>(field.member));
    }
  }
}

// TLS to the database. `prefer` and `allow` are not offered: they fall back to plain text
// without a word when the server has no TLS, so a setting that asks for TLS always gets it.
constexpr std::array<std::string_view, 4> kSslModes{"disable", "require", "verify-ca",
                                                    "verify-full"};
constexpr Words kSslModeWords{"database.sslmode", kSslModes};

const std::array<Field<Database>, 7> kDatabaseFields{{
    {"host", &Database::Host},
    {"port", &Database::Port},
    {"user", &Database::User},
    {"pass", &Database::Pass},
    {"db", &Database::DB},
    {"sslmode", &Database::SslMode, &kSslModeWords},
    {"sslrootcert", &Database::SslRootCert},
}};

// An authority's certificate without a mode would be read by nothing: the connection would go
// in plain text while the file suggests that it is checked.
void CheckSslRootCert(Decoder& decoder, const Node* section, const Database& database) {
  if (database.SslRootCert.empty() || !IsNull(Lookup(*section, "sslmode"))) return;
  decoder.Reject(*Lookup(*section, "sslrootcert"), "database.sslrootcert without database.sslmode");
}

const std::array<Field<Line>, 2> kLineFields{{
    {"access", &Line::Access},
    {"secret", &Line::Secret},
}};
const std::array<Field<Redis>, 3> kRedisFields{{
    {"host", &Redis::Host},
    {"port", &Redis::Port},
    {"prefix", &Redis::Prefix},
}};
const std::array<Field<TCGPlayer>, 2> kTCGPlayerFields{{
    {"public_key", &TCGPlayer::PublicKey},
    {"private_key", &TCGPlayer::PrivateKey},
}};
const std::array<Field<Monitor>, 2> kMonitorFields{{
    {"host", &Monitor::Host},
    {"port", &Monitor::Port},
}};
const std::array<Field<Shutdown>, 2> kShutdownFields{{
    {"delay", &Shutdown::Delay},
    {"grace", &Shutdown::Grace},
}};

// The one form of a value of the right kind outside its bounds: the key, the bounds, the value.
utils::Error OutOfBounds(std::string_view key, std::int64_t low, std::int64_t high,
                         std::string_view unit, std::int64_t value) {
  return utils::Error{std::string(key) + " must be " + std::to_string(low) + " to " +
                      std::to_string(high) + " " + std::string(unit) + ", not " +
                      std::to_string(value)};
}

constexpr std::array<std::string_view, 2> kStores{"memory", kDatabaseStore};
constexpr Words kStoreWords{"events.store", kStores};

const std::array<Field<Events>, 3> kEventsFields{{
    {"store", &Events::Store, &kStoreWords},
    {"keep_hours", &Events::KeepHours},
    {"attempts", &Events::Attempts},
}};

// A number that the file may give only between 0 and `high`.
struct Bound {
  std::string_view key;
  std::int64_t value;
  std::int64_t high;
  std::string_view unit;
};

// The bounds of the `shutdown` and `events` sections, in their fields' order.
utils::Status CheckBounds(const Config& config) {
  const Bound bounds[] = {
      {"shutdown.delay", config.Shutdown.Delay, kMaxShutdownSeconds, "seconds"},
      {"shutdown.grace", config.Shutdown.Grace, kMaxShutdownSeconds, "seconds"},
      {"events.keep_hours", config.Events.KeepHours, kMaxKeepHours, "hours"},
      {"events.attempts", config.Events.Attempts, kMaxAttempts, "runs"},
  };
  for (const Bound& bound : bounds) {
    if (bound.value < 0 || bound.value > bound.high) {
      return OutOfBounds(bound.key, 0, bound.high, bound.unit, bound.value);
    }
  }
  return std::nullopt;
}
const std::array<Field<Tls>, 2> kTlsFields{{
    {"cert", &Tls::Cert},
    {"key", &Tls::Key},
}};

void DecodeTop(Decoder& decoder, const Node* root, Config& out) {
  if (!decoder.Mapping(root, "config.Config")) return;
  if (const Node* port = Lookup(*root, "port")) decoder.Int(*port, out.Port);
  const Node* database = Lookup(*root, "database");
  DecodeSection(decoder, database, "config.Database", kDatabaseFields, out.Database);
  CheckSslRootCert(decoder, database, out.Database);
  DecodeSection(decoder, Lookup(*root, "line"), "config.Line", kLineFields, out.Line);
  DecodeSection(decoder, Lookup(*root, "redis"), "config.Redis", kRedisFields, out.Redis);
  DecodeSection(decoder, Lookup(*root, "tcgplayer"), "config.TCGPlayer", kTCGPlayerFields,
                out.TCGPlayer);
  DecodeSection(decoder, Lookup(*root, "monitor"), "config.Monitor", kMonitorFields, out.Monitor);
  DecodeSection(decoder, Lookup(*root, "shutdown"), "config.Shutdown", kShutdownFields,
                out.Shutdown);
  DecodeSection(decoder, Lookup(*root, "tls"), "config.Tls", kTlsFields, out.Tls);
  DecodeSection(decoder, Lookup(*root, "events"), "config.Events", kEventsFields, out.Events);
}

utils::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Error{"open " + path + ": " + std::strerror(errno)};
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      utils::Error error{"read " + path + ": " + std::strerror(errno)};
      ::close(fd);
      return error;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

}  // namespace

utils::Status DecodeConfig(std::string_view yaml, Config& out) {
  // Every document must be well-formed; only the first is decoded.
  yaml::Document document;
  if (utils::Status error = yaml::ReadYaml(yaml, document)) return error;
  Decoder decoder;
  DecodeTop(decoder, document.root, out);
  // Bounds only once every kind is right: a type error is the one to mend first.
  if (utils::Status error = decoder.Result()) return error;
  return CheckBounds(out);
}

utils::Status LoadConfig(const std::vector<std::string>& paths) {
  std::string path;
  if (paths.empty() || paths.front().empty()) {
    std::string workingDir = utils::WorkingDir();
    if (workingDir.empty()) return utils::Error{std::string("getwd: ") + std::strerror(errno)};
    path = workingDir + "/config.yml";
  } else {
    path = paths.front();
  }

  std::string resolved = utils::ParsePath(path);
  if (!utils::CheckExists(resolved, false)) return utils::Error{"config file not exists"};

  utils::Result<std::string> contents = ReadWholeFile(resolved);
  if (!contents) return contents.error();

  // The record is replaced before decoding: a failed decode leaves it partly filled.
  CurrentConfig = Config{};
  return DecodeConfig(*contents, CurrentConfig);
}

}  // namespace config
