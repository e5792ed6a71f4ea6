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

Config WithEvents(Events events) {
  Config config;
  config.Events = std::move(events);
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
  sslmode: verify-full
  sslrootcert: /etc/ssl/db-ca.pem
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
monitor:
  host: 127.0.0.1
  port: 9100
shutdown:
  delay: 5
  grace: 30
events:
  store: database
  keep_hours: 48
  attempts: 3
)";
  Config want{8080,
              {"db.local", 5432, "bot", "s3cret", "cards", "verify-full", "/etc/ssl/db-ca.pem"},
              {"token", "channel-secret"},
              {"cache", 6379, "bot:"},
              {"pub", "priv"},
              {"127.0.0.1", 9100},
              {5, 30},
              {},
              {"database", 48, 3}};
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
      // The later of two equal keys counts, whatever the kind of the earlier; null leaves zero.
      {"port: 1\nport: 2\n", WithPort(2)},
      {"port: x\nport: 2\n", WithPort(2)},
      {"port: 1\nport: ~\n", {}},
      {"port:\n", {}},
      {"port: null\n", {}},
      {"port: NULL\ndatabase: ~\nline:\nredis: Null\n", {}},
      {"database:\n  host: ~\n  port:\n", {}},
      // A repeated section replaces the earlier one whole.
      {"database: {host: a, user: u, pass: p, db: x}\ndatabase: {db: b}\n",
       WithDatabase({"", 0, "", "", "b"})},
      {"database: {host: a}\ndatabase: ~\n", {}},
      {"database: {port: x}\ndatabase: {host: a}\n", WithDatabase({"a", 0, "", "", ""})},
      // Merge keys: the mapping's own keys first, then the merged mappings, earlier ones first.
      {"defaults: &d {host: db1:5432, user: bot}\ndatabase: {<<: *d, db: cards}\n",
       WithDatabase({"db1:5432", 0, "bot", "", "cards"})},
      {"x: &m {port: 8080}\n<<: *m\n", WithPort(8080)},
      {"a: &a {host: a, db: a}\nb: &b {host: b, user: b}\ndatabase:\n  <<: [*a, *b]\n  db: own\n",
       WithDatabase({"a", 0, "b", "", "own"})},
      {"a: &a {host: h, port: x}\ndatabase: {port: 5, <<: *a}\n",
       WithDatabase({"h", 5, "", "", ""})},
      {"a: &a {host: h}\nb: &b {<<: *a, user: u}\ndatabase: {<<: *b, pass: p}\n",
       WithDatabase({"h", 0, "u", "p", ""})},
      {"database: {<<: {host: inline}}\n", WithDatabase({"inline", 0, "", "", ""})},
      {"d: &d {database: {host: h}}\n<<: *d\n", WithDatabase({"h", 0, "", "", ""})},
      {"database: {'<<': {host: h}, !!merge <<: {user: u}}\n", WithDatabase({"", 0, "u", "", ""})},
      {"database: {<<: {host: a}, <<: {user: b}}\n", WithDatabase({"", 0, "b", "", ""})},
      // Redefined anchors in later documents, which are read but not decoded.
      {"port: &p 1\n---\nport: &p x\n", WithPort(1)},
      // Text fields take any scalar as written.
      {"database: {host: 10.0.0.1, port: 1, user: yes, pass: '', db: 0x1F}\n",
       WithDatabase({"10.0.0.1", 1, "yes", "", "0x1F"})},
      {"database: {user: 1.50, pass: \"a: b\", db: 2001-12-14}\n",
       WithDatabase({"", 0, "1.50", "a: b", "2001-12-14"})},
      {"database:\n  pass: |\n    two\n    lines\n  db: !!str 5\n",
       WithDatabase({"", 0, "", "two\nlines\n", "5"})},
      // YAML 1.1's characters: kept line breaks, escapes, line breaks other than LF, BOMs.
      {"database:\n  pass: >+\n    a\n\n", WithDatabase({"", 0, "", "a\n\n", ""})},
      {"database: {pass: \"\\N\\_\\L\\P\"}\n",
       WithDatabase({"", 0, "", "\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9", ""})},
      {"port: 1\rdatabase:\r  host: h\r  pass: \"a\r  b\"\r",
       {1, {"h", 0, "", "a b", ""}, {}, {}, {}, {}, {}, {}, {}}},
      {"port: 1\xc2\x85"
       "database: {host: h}\xe2\x80\xa8redis: {port: 2}\n",
       {1, {"h", 0, "", "", ""}, {}, {"", 2, ""}, {}, {}, {}, {}, {}}},
      {"\xef\xbb\xbf\xef\xbb\xbfport: 1\n", WithPort(1)},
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
      // Only the first document is decoded.
      {"port: 1\n---\nport: 2\n", WithPort(1)},
      {"port: 1\n---\nport: x\n", WithPort(1)},
      // A monitoring listener's address.
      {"monitor: {host: '::1', port: 9100}\n", {0, {}, {}, {}, {}, {"::1", 9100}, {}, {}, {}}},
      // TLS to the database: each mode, with or without an authority; null is no mode.
      {"database: {sslmode: disable}\n", WithDatabase({"", 0, "", "", "", "disable", ""})},
      {"database: {sslmode: require}\n", WithDatabase({"", 0, "", "", "", "require", ""})},
      {"database: {sslmode: 'verify-ca', sslrootcert: ca.pem}\n",
       WithDatabase({"", 0, "", "", "", "verify-ca", "ca.pem"})},
      {"database: {sslmode: verify-full, sslrootcert: ~/a b.pem}\n",
       WithDatabase({"", 0, "", "", "", "verify-full", "~/a b.pem"})},
      {"database: {sslmode: ~, host: h}\n", WithDatabase({"h", 0, "", "", ""})},
      {"database: {sslmode: prefer, sslmode: require}\n",
       WithDatabase({"", 0, "", "", "", "require", ""})},
      // How a stop drains, up to its bounds.
      {"shutdown: {grace: 30}\n", {0, {}, {}, {}, {}, {}, {0, 30}, {}, {}}},
      {"shutdown: {delay: 3600, grace: 0}\n", {0, {}, {}, {}, {}, {}, {3600, 0}, {}, {}}},
      {"shutdown:\n", {}},
      // The service port's certificate and key, as written (paths are resolved by their user).
      {"tls: {cert: ~/live/fullchain.pem, key: privkey.pem}\n",
       {0, {}, {}, {}, {}, {}, {}, {"~/live/fullchain.pem", "privkey.pem"}, {}}},
      {"tls:\n", {}},
      // Where events are kept, up to the bounds; zero and absent are the same.
      {"events: {store: database, keep_hours: 8760, attempts: 100}\n",
       WithEvents({"database", 8760, 100})},
      {"events: {store: memory, attempts: 0}\n", WithEvents({"memory", 0, 0})},
      {"events: {store: ~, keep_hours: 0}\n", {}},
      {"events:\n", {}},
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
      {"monitor: [a]\n", kType + "1: cannot unmarshal !!seq into config.Monitor"},
      {"monitor: {port: '9100'}\n", kType + "1: cannot unmarshal !!str `9100` into int64"},
      // TLS to the database: a mode that may fall back to plain text, or any other word, is
      // refused with the words allowed; an authority needs a mode that reads it.
      {"database:\n  sslmode: prefer\n",
       kType + "2: cannot unmarshal !!str `prefer` into database.sslmode "
               "(one of disable, require, verify-ca, verify-full)"},
      {"database: {sslmode: allow}\n",
       kType + "1: cannot unmarshal !!str `allow` into database.sslmode "
               "(one of disable, require, verify-ca, verify-full)"},
      {"database: {sslmode: Verify-Full}\n",
       kType + "1: cannot unmarshal !!str `Verify-Full` into database.sslmode "
               "(one of disable, require, verify-ca, verify-full)"},
      {"database: {sslmode: ''}\n", kType + "1: cannot unmarshal !!str `` into database.sslmode "
                                            "(one of disable, require, verify-ca, verify-full)"},
      {"database: {sslmode: [require]}\n", kType + "1: cannot unmarshal !!seq into string"},
      {"database:\n  host: h\n  sslrootcert: /etc/ca.pem\n",
       kType + "3: cannot unmarshal !!str `/etc/ca.pem` into database.sslrootcert without "
               "database.sslmode"},
      {"database: {sslmode: prefer, sslrootcert: ca.pem}\n",
       kType + "1: cannot unmarshal !!str `prefer` into database.sslmode "
               "(one of disable, require, verify-ca, verify-full)"},
      {"shutdown: 5\n", kType + "1: cannot unmarshal !!int `5` into config.Shutdown"},
      {"shutdown: {grace: 1.5}\n", kType + "1: cannot unmarshal !!float `1.5` into int64"},
      // A value of the right kind beyond its bounds names the key and the bounds; a type error
      // elsewhere comes first.
      {"shutdown: {grace: -1}\n", "shutdown.grace must be 0 to 3600 seconds, not -1"},
      {"shutdown: {delay: 3601, grace: -5}\n",
       "shutdown.delay must be 0 to 3600 seconds, not 3601"},
      {"shutdown: {delay: -1}\nport: x\n", kType + "2: cannot unmarshal !!str `x` into int64"},
      {"tls: cert.pem\n", kType + "1: cannot unmarshal !!str `cert.pem` into config.Tls"},
      // Where events are kept: one of two words, and numbers in their bounds.
      {"events: database\n", kType + "1: cannot unmarshal !!str `database` into config.Events"},
      {"events:\n  store: disk\n",
       kType + "2: cannot unmarshal !!str `disk` into events.store (one of memory, database)"},
      {"events: {store: Database}\n",
       kType + "1: cannot unmarshal !!str `Database` into events.store (one of memory, database)"},
      {"events: {attempts: '5'}\n", kType + "1: cannot unmarshal !!str `5` into int64"},
      {"events: {keep_hours: 1.5}\n", kType + "1: cannot unmarshal !!float `1.5` into int64"},
      {"events: {keep_hours: 8761}\n", "events.keep_hours must be 0 to 8760 hours, not 8761"},
      {"events: {keep_hours: -1}\n", "events.keep_hours must be 0 to 8760 hours, not -1"},
      {"events: {attempts: 101}\n", "events.attempts must be 0 to 100 runs, not 101"},
      {"events: {attempts: -1}\nshutdown: {grace: -1}\n",
       "shutdown.grace must be 0 to 3600 seconds, not -1"},
      {"tls: {cert: [a.pem]}\n", kType + "1: cannot unmarshal !!seq into string"},
      // Of a key written twice only the value that counts is decoded.
      {"port: a\nport: b\n", kType + "2: cannot unmarshal !!str `b` into int64"},
      // A merge key's value must be a mapping or a sequence of mappings.
      {"database: {<<: 5}\n", kType + "1: cannot unmarshal !!int `5` into config.Database"},
      {"a: &a {host: h}\ndatabase:\n  <<: [*a, x, [1]]\n",
       kType + "3: cannot unmarshal !!str `x` into config.Database\n"
               "  line 3: cannot unmarshal !!seq into config.Database"},
      {"database: {<<: ~}\n", kType + "1: cannot unmarshal !!null `~` into config.Database"},
      {"a: &a {<<: [1]}\n<<: *a\n", kType + "1: cannot unmarshal !!int `1` into config.Config"},
      // A value reached by two aliases is reported once, in the file's order.
      {"a: &a {port: x}\ndatabase: {<<: [*a, *a]}\nredis: *a\nport: z\n",
       kType + "1: cannot unmarshal !!str `x` into int64\n"
               "  line 4: cannot unmarshal !!str `z` into int64"},
      // Every wrong value is reported, in document order.
      {"tcgplayer: [1]\nport: \"80\"\nredis:\n  port: 1.0\ndatabase: {port: x}\n",
       kType + "1: cannot unmarshal !!seq into config.TCGPlayer\n"
               "  line 2: cannot unmarshal !!str `80` into int64\n"
               "  line 4: cannot unmarshal !!float `1.0` into int64\n"
               "  line 5: cannot unmarshal !!str `x` into int64"},
      // Documents that are not well-formed YAML: libyaml's problem, and what it was reading.
      {"port: [1\n",
       "yaml: line 2: did not find expected ',' or ']' while parsing a flow sequence"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"port: 1\n  bad: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"database:\n  host: a\n bad: 1\n",
       "yaml: line 3: did not find expected key while parsing a block mapping"},
      {"port: \"abc",
       "yaml: line 1: found unexpected end of stream while scanning a quoted scalar"},
      {"port: 1\r\nline: a\x01\n", "yaml: line 2: control characters are not allowed"},
      // A reader error's line counts each kind of line break before it, CR LF once; the bytes
      // that only begin like NEL, LS or PS count none.
      {"a: 1\rb: 2\xc2\x85"
       "c: 3\xe2\x80\xa8"
       "d\xe2\x80\xa9"
       "e\r\nf\n\x01",
       "yaml: line 7: control characters are not allowed"},
      {"a: \xc2\xa0\xe2\x80\xa7\xe2\x81\xa8\x01",
       "yaml: line 1: control characters are not allowed"},
      {"port: 1\n---\n]\n",
       "yaml: line 3: did not find expected node content while parsing a block node"},
      // Aliases and anchors.
      {"port: *nowhere\n", "yaml: line 1: found undefined alias \"nowhere\""},
      {"a: &x 1\nb: &x 2\n",
       "yaml: line 2: found duplicate anchor \"x\"; first occurrence on line 1"},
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
