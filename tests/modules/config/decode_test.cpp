#include <gtest/gtest.h>

#include "modules/config/config.hpp"

namespace config {
namespace {

struct Decoded {
  std::string yaml;
  Config want;
};

Config WithPort(std::int64_t port) {
  Config config;
  config.Port = port;
  return config;
}

Config WithDatabase(Database database) {
  Config config;
  config.Database = std::move(database);
  return config;
}

TEST(DecodeConfig, FillsEverySettingFromAFullFile) {
  const std::string yaml = R"(# the service's settings
port: 8080
database:
  host: db.local
  port: 5432
  user: bot
  pass: s3cret
  db: cards
line:
  access: token
  secret: channel-secret
redis:
  host: cache
  port: 6379
  prefix: "bot:"
tcgplayer:
  public_key: pub
  private_key: priv
)";
  Config want{8080,
              {"db.local", 5432, "bot", "s3cret", "cards"},
              {"token", "channel-secret"},
              {"cache", 6379, "bot:"},
              {"pub", "priv"},
              {}};
  Config got;
  EXPECT_EQ(DecodeConfig(yaml, got), std::nullopt);
  EXPECT_EQ(got, want);
}

TEST(DecodeConfig, AcceptedDocuments) {
  const Decoded cases[] = {
      {"", {}},
      {"# only\n\n# comments\n", {}},
      {"~\n", {}},
      {"---\nport: 1\n...\n", WithPort(1)},
      // Keys are exact; undeclared keys are ignored at every level.
      {"port: 8080\nPort: 1\ndebug: true\n", WithPort(8080)},
      {"database:\n  Host: x\n  extra: [1, {a: b}]\n  host: h\n",
       WithDatabase({"h", 0, "", "", ""})},
      {"'port': 7\n", WithPort(7)},
      // The later of two equal keys counts; null leaves zero.
      {"port: 1\nport: 2\n", WithPort(2)},
      {"port: 1\nport: ~\n", {}},
      {"port:\n", {}},
      {"port: null\n", {}},
      {"port: NULL\ndatabase: ~\nline:\nredis: Null\n", {}},
      {"database:\n  host: ~\n  port:\n", {}},
      // A repeated section adds to what the earlier one set.
      {"database: {host: a}\ndatabase: {user: b}\n", WithDatabase({"a", 0, "b", "", ""})},
      {"database: {host: a}\ndatabase: ~\n", {}},
      // Text fields take any scalar as written.
      {"database: {host: 10.0.0.1, port: 1, user: yes, pass: '', db: 0x1F}\n",
       WithDatabase({"10.0.0.1", 1, "yes", "", "0x1F"})},
      {"database: {user: 1.50, pass: \"a: b\", db: 2001-12-14}\n",
       WithDatabase({"", 0, "1.50", "a: b", "2001-12-14"})},
      {"database:\n  pass: |\n    two\n    lines\n  db: !!str 5\n",
       WithDatabase({"", 0, "", "two\nlines\n", "5"})},
      // Integer forms that resolve to !!int.
      {"port: 0x1F\n", WithPort(31)},
      {"port: 0o17\n", WithPort(15)},
      {"port: 017\n", WithPort(15)},
      {"port: 0b101\n", WithPort(5)},
      {"port: 1_000\n", WithPort(1000)},
      {"port: +5\n", WithPort(5)},
      {"port: -5\n", WithPort(-5)},
      {"port: 0\n", WithPort(0)},
      {"port: !!int 42\n", WithPort(42)},
      {"port: 9223372036854775807\n", WithPort(INT64_MAX)},
      {"port: -9223372036854775808\n", WithPort(INT64_MIN)},
      // Aliases stand for their anchor's node.
      {"base: &p 9\nport: *p\n", WithPort(9)},
      // Only the first document is read, so a broken later one goes unnoticed.
      {"port: 1\n---\nport: 2\n", WithPort(1)},
      {"port: 1\n---\n[\n", WithPort(1)},
  };
  for (const Decoded& c : cases) {
    Config got;
    utils::Status error = DecodeConfig(c.yaml, got);
    EXPECT_EQ(error, std::nullopt) << c.yaml << "\n" << error->text;
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

struct Refused {
  std::string yaml;
  std::string error;
};

TEST(DecodeConfig, RefusedDocumentsGiveTheExactError) {
  const std::string kType = "yaml: unmarshal errors:\n  line ";
  const Refused cases[] = {
      {"port: \"8080\"\n", kType + "1: cannot unmarshal !!str `8080` into int64"},
      {"\nport: '8080'\n", kType + "2: cannot unmarshal !!str `8080` into int64"},
      {"port: abc\n", kType + "1: cannot unmarshal !!str `abc` into int64"},
      {"port: 0x\n", kType + "1: cannot unmarshal !!str `0x` into int64"},
      {"port: 1.5\n", kType + "1: cannot unmarshal !!float `1.5` into int64"},
      {"port: 1e3\n", kType + "1: cannot unmarshal !!float `1e3` into int64"},
      {"port: .inf\n", kType + "1: cannot unmarshal !!float `.inf` into int64"},
      {"port: -.Inf\n", kType + "1: cannot unmarshal !!float `-.Inf` into int64"},
      {"port: .NaN\n", kType + "1: cannot unmarshal !!float `.NaN` into int64"},
      {"port: yes\n", kType + "1: cannot unmarshal !!bool `yes` into int64"},
      {"port: Off\n", kType + "1: cannot unmarshal !!bool `Off` into int64"},
      {"port: TRUE\n", kType + "1: cannot unmarshal !!bool `TRUE` into int64"},
      {"port: n\n", kType + "1: cannot unmarshal !!bool `n` into int64"},
      {"port: 2001-12-14\n", kType + "1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"port: 9223372036854775808\n",
       kType + "1: cannot unmarshal !!int `9223372036854775808` into int64"},
      {"port: !!str 5\n", kType + "1: cannot unmarshal !!str `5` into int64"},
      {"port: !!float 5\n", kType + "1: cannot unmarshal !!float `5` into int64"},
      {"port: !local 5\n", kType + "1: cannot unmarshal !local `5` into int64"},
      {"port: |\n  5\n", kType + "1: cannot unmarshal !!str `5\n` into int64"},
      {"port: [1]\n", kType + "1: cannot unmarshal !!seq into int64"},
      {"port:\n  a: 1\n", kType + "2: cannot unmarshal !!map into int64"},
      // Sections and the top level must be mappings.
      {"database: 5\n", kType + "1: cannot unmarshal !!int `5` into config.Database"},
      {"database:\n  - host\n", kType + "2: cannot unmarshal !!seq into config.Database"},
      {"line: x\n", kType + "1: cannot unmarshal !!str `x` into config.Line"},
      {"redis: 1.0\n", kType + "1: cannot unmarshal !!float `1.0` into config.Redis"},
      {"tcgplayer: true\n", kType + "1: cannot unmarshal !!bool `true` into config.TCGPlayer"},
      {"5\n", kType + "1: cannot unmarshal !!int `5` into config.Config"},
      {"just text\n", kType + "1: cannot unmarshal !!str `just text` into config.Config"},
      {"- port: 1\n", kType + "1: cannot unmarshal !!seq into config.Config"},
      // A text field refuses only collections.
      {"database:\n  host: [a]\n", kType + "2: cannot unmarshal !!seq into string"},
      {"line:\n  secret: {a: b}\n", kType + "2: cannot unmarshal !!map into string"},
      // Every wrong value is reported, in document order, repeated keys included.
      {"port: a\nport: b\n", kType + "1: cannot unmarshal !!str `a` into int64\n  line " +
                                 "2: cannot unmarshal !!str `b` into int64"},
      {"tcgplayer: [1]\nport: \"80\"\nredis:\n  port: 1.0\ndatabase: {port: x}\n",
       kType + "1: cannot unmarshal !!seq into config.TCGPlayer\n"
               "  line 2: cannot unmarshal !!str `80` into int64\n"
               "  line 4: cannot unmarshal !!float `1.0` into int64\n"
               "  line 5: cannot unmarshal !!str `x` into int64"},
      // Documents that are not well-formed YAML.
      {"port: [1\n", "yaml: line 2: end of sequence flow not found"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {"port: 1\n  bad: 2\n", "yaml: line 2: illegal map value"},
      {"database:\n  host: a\n bad: 1\n", "yaml: line 3: end of map not found"},
      {"port: \"abc", "yaml: line 1: illegal EOF in scalar"},
      {"port: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
  };
  for (const Refused& c : cases) {
    Config got;
    utils::Status error = DecodeConfig(c.yaml, got);
    ASSERT_NE(error, std::nullopt) << c.yaml;
    EXPECT_EQ(error->text, c.error) << c.yaml;
  }
}

TEST(DecodeConfig, KeepsTheValuesDecodedBesideTheErrors) {
  Config got;
  utils::Status error = DecodeConfig("port: x\ndatabase: {host: h, port: 1.5, db: d}\n", got);
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(got, WithDatabase({"h", 0, "", "", "d"}));
}

}  // namespace
}  // namespace config
