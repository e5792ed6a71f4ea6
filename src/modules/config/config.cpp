#include "modules/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <variant>

#include "modules/config/yaml_scalar.hpp"
#include "modules/config/yaml_syntax.hpp"
#include "utils/paths.hpp"

namespace config {

Config CurrentConfig;

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// Fills fields from a YAML tree the way a record decoder does: declared keys only, values of
// the wrong kind collected as errors while the rest of the document is still decoded.
class Decoder {
 public:
  using KeyHandler = std::function<void(std::string_view key, const YAML::Node& value)>;

  // Visits each key of a mapping in document order (so a repeated key's last value wins);
  // null leaves the record to `reset`; anything else is an error naming `kind`.
  void Mapping(const YAML::Node& node, std::string_view kind, const std::function<void()>& reset,
               const KeyHandler& onKey) {
    if (IsNull(node)) return reset();
    if (!node.IsMap()) return Reject(node, kind);
    for (const auto& entry : node) {
      if (entry.first.IsScalar()) onKey(entry.first.Scalar(), entry.second);
    }
  }

  // A text field takes any scalar as written.
  void Text(const YAML::Node& node, std::string& out) {
    if (IsNull(node)) {
      out.clear();
    } else if (node.IsScalar()) {
      out = node.Scalar();
    } else {
      Reject(node, "string");
    }
  }

  // An integer field takes a scalar that resolves to an integer and fits 64 bits.
  void Int(const YAML::Node& node, std::int64_t& out) {
    if (IsNull(node)) {
      out = 0;
      return;
    }
    std::optional<std::int64_t> value;
    if (node.IsScalar() && TagOf(node) == "!!int") value = ParseYamlInt(node.Scalar());
    if (!value) return Reject(node, "int64");
    out = *value;
  }

  utils::Status Result() const {
    if (errors_.empty()) return std::nullopt;
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& error : errors_) text += "\n  " + error;
    return utils::Error{text};
  }

 private:
  // The short tag of a node: an explicit standard tag, or what its form resolves to.
  static std::string TagOf(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag.rfind(kStandardTagPrefix, 0) == 0) {
      return "!!" + tag.substr(kStandardTagPrefix.size());
    }
    if (node.IsMap()) return "!!map";
    if (node.IsSequence()) return "!!seq";
    if (node.IsNull()) return "!!null";
    if (tag == "?") return std::string(ResolvePlainTag(node.Scalar()));
    if (tag == "!") return "!!str";  // quoted or block scalar
    return tag;                      // a local tag such as !secret
  }

  static bool IsNull(const YAML::Node& node) {
    return !node.IsDefined() || TagOf(node) == "!!null";
  }

  void Reject(const YAML::Node& node, std::string_view kind) {
    std::ostringstream error;
    error << "line " << node.Mark().line + 1 << ": cannot unmarshal " << TagOf(node);
    if (node.IsScalar()) error << " `" << node.Scalar() << "`";
    error << " into " << kind;
    errors_.push_back(error.str());
  }

  std::vector<std::string> errors_;
};

// One scalar field of a section: its key in the file and the member it fills.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
};

template <class Record, size_t N>
void DecodeSection(Decoder& decoder, const YAML::Node& node, std::string_view kind,
                   const std::array<Field<Record>, N>& fields, Record& out) {
  decoder.Mapping(
      node, kind, [&] { out = {}; },
      [&](std::string_view key, const YAML::Node& value) {
        for (const Field<Record>& field : fields) {
          if (field.key != key) continue;
          if (auto text = std::get_if<std::string Record::*>(&field.member)) {
            decoder.Text(value, out.**text);
          } else {
            decoder.Int(value, out.*std::get<std::int64_t Record::*>(field.member));
          }
        }
      });
}

const std::array<Field<Database>, 5> kDatabaseFields{{
    {"host", &Database::Host},
    {"port", &Database::Port},
    {"user", &Database::User},
    {"pass", &Database::Pass},
    {"db", &Database::DB},
}};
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

void DecodeTop(Decoder& decoder, const YAML::Node& node, Config& out) {
  decoder.Mapping(
      node, "config.Config", [&] { out = {}; },
      [&](std::string_view key, const YAML::Node& value) {
        if (key == "port") decoder.Int(value, out.Port);
        if (key == "database") {
          DecodeSection(decoder, value, "config.Database", kDatabaseFields, out.Database);
        }
        if (key == "line") DecodeSection(decoder, value, "config.Line", kLineFields, out.Line);
        if (key == "redis") DecodeSection(decoder, value, "config.Redis", kRedisFields, out.Redis);
        if (key == "tcgplayer") {
          DecodeSection(decoder, value, "config.TCGPlayer", kTCGPlayerFields, out.TCGPlayer);
        }
        if (key == "monitor") {
          DecodeSection(decoder, value, "config.Monitor", kMonitorFields, out.Monitor);
        }
      });
}

// The syntax error in the decoder's form: "yaml: line N: problem", or "yaml: problem" when
// the reader gives no position.
utils::Error SyntaxError(const YAML::Exception& error) {
  if (error.mark.is_null()) return utils::Error{"yaml: " + error.msg};
  return utils::Error{"yaml: line " + std::to_string(error.mark.line + 1) + ": " + error.msg};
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
  // yaml-cpp lets some malformed documents through (an unclosed quote at the end, a key after
  // a top-level sequence): refuse them as a YAML 1.1 reader does.
  if (utils::Status error = CheckYamlSyntax(yaml)) return error;
  YAML::Node root;
  try {
    // Only the first document is read; what follows a "---" is never looked at.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& error) {
    return SyntaxError(error);
  }
  Decoder decoder;
  DecodeTop(decoder, root, out);
  return decoder.Result();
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
