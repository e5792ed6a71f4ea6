// Documents against libyaml, a YAML 1.1 reader, as the oracle: whatever its loader refuses,
// anywhere in the stream, the configuration decoder refuses with a "yaml: " syntax error; what it
// loads, the decoder reads, with type errors at most, unless the document is past its bounds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "modules/config/config.hpp"
#include "modules/config/yaml_document.hpp"
#include "support/libyaml_verdict.hpp"
#include "utils/quote.hpp"

namespace {

bool IsSyntaxError(const utils::Status& error) {
  return error && error->text.starts_with("yaml: ") &&
         !error->text.starts_with("yaml: unmarshal errors:");
}

struct Document {
  std::string_view yaml;
  bool well_formed;  // what the table expects libyaml to say
};

TEST(DecodeConfig, RefusesWhatAYaml11ReaderRefuses) {
  const Document cases[] = {
      // Quoted scalars left open at the end of the text.
      {"database:\n  host: \"abc", false},
      {"database:\n  host: \"abc\n", false},
      {"database:\n  host: 'abc\n\n\n", false},
      {"database:\n  host: \"abc\n  \n", false},
      {"line:\n  secret: \"ab\\\"\n", false},
      {"line:\n  secret: 'it''\n", false},
      {"\"port\": 1\n\"line\n", false},
      {"- \"abc\n", false},
      {"database:\n  host: !!str \"abc\n", false},
      {"database:\n  host: &h 'abc\n", false},
      {"database:\n  host: \"abc\"\n", true},
      {"database:\n  host: \"a\n    b\"\n", true},
      {"line:\n  secret: 'it''s'\n", true},
      {"line:\n  secret: \"a\\\\\"\n", true},
      // Flow collections left open.
      {"port: [1, 2\n", false},
      {"database: {host: a\n", false},
      {"database: {host: [a}\n", false},
      {"database: [\"abc\n", false},
      {"database: {host: a,\n  user: b}\n", true},
      // Indentation.
      {"database:\n  host: a\n user: b\n", false},
      {"database:\n  host: a\n    user: b\n", false},
      {"database:\n  - a\n host: b\n", false},
      {"database:\n    host: a\n    user: b\n", true},
      // Tabs as indentation.
      {"database:\n\thost: a\n", false},
      {"\tport: 1\n", false},
      {"- a\n\t- b\n", false},
      {"\t\nport: 1\n", false},
      {" \t\nport: 1\n", false},
      {"# a comment\n\t# another\nport: 1\n", false},
      {"line:\n  secret: |\n\tx\n", false},
      // ... also on a line with nothing else, where no scalar or flow collection goes on.
      {"port: \"x\"\n\t\nline: y\n", false},
      {"port: 1 # c\n\t# d\n", false},
      {"database:\n\t\n  host: a\n", false},
      {"port: [1]\n\t\nline: x\n", false},
      {"line: |\n  x\n# c\n\t\nport: 1\n", false},
      {"port: 1\n  \t\nline: x\n", true},
      {"line: x\n  \t# c\nport: 1\n", true},
      {"line: |\n  x\n  \t\n  y\n", true},
      {"line: \"x\n\t\ny\"\n", true},
      {"port: {b: 1, # c\n\t\nc: 2}\n", true},
      {"port: [1,\n\t2]\n", true},
      {"port: 1\t# a comment\n", true},
      // Stray closing brackets.
      {"port: 1\n]\n", false},
      {"port: 1\n}\n", false},
      {"]\n", false},
      {"port: [1, 2]]\n", false},
      {"database: {host: a}}\n", false},
      {"port: ]\n", false},
      {"line:\n  secret: a]\n", true},
      // A mapping key and a sequence item at one level.
      {"port: 1\n- b\n", false},
      {"- b\nport: 1\n", false},
      {"- a\n- b\n-c: 1\n", false},
      {"database:\n  - a\n  host: b\n", false},
      {"database:\n  host: b\n  - a\n", false},
      {"database:\n- a\nport: 1\n", true},
      {"? port\n", true},
      {"database: {host, user: b}\n", true},
      // A key without a value after the root's other entries.
      {"port: 1\nline\n", false},
      {"line: \"x\"\nport\n", false},
      // Characters.
      {"line:\n  secret: a\x01z\n", false},
      {"line:\n  secret: a\x7fz\n", false},
      {"line:\n  secret: \"a\xc2\x80z\"\n", false},
      {"line:\n  secret: a\xffz\n", false},
      {"# \xc3\x28\nport: 1\n", false},
      {"line:\n  secret: \xef\xbf\xbe\n", false},
      {"line:\n  secret: caf\xc3\xa9 \xf0\x9f\x98\x80\n", true},
      {"\xef\xbb\xbfport: 1\n", true},
      // Directives.
      {"%FOO bar\n---\nport: 1\n", false},
      {"%YAML 1.1\nport: 1\n", false},
      {"port: 1\n%FOO\n", false},
      {"port: 1\n...\n%FOO\n---\nline: x\n", false},
      {"line: |\n  %FOO\n", true},
      {"port: 1\n...\n%YAML 1.1\n---\nline: x\n", true},
      {"%YAML 1.1\n---\nport: 1\n", true},
      // After the root node, only a new document may follow.
      {"\"abc\"\nport: 1\n", false},
      {"  port: 1\n line: x\n", false},
      {"[1]\n- a\n", false},
      {"port: 1\n...\nline: x\n", false},
      // Every document is read, though only the first is decoded.
      {"port: 1\n---\n]\n", false},
      {"port: 1\n---\nline: *a\n", false},
      {"port: 1\n---\nport: x\n", true},
      {"port: 1\n...\n", true},
      {"...\n", false},
      // Merge keys, and keys written twice.
      {"base: &b {host: h}\ndatabase:\n  <<: *b\n  db: d\n", true},
      {"a: &a {host: h}\nb: &b {user: u}\ndatabase: {<<: [*a, *b]}\n", true},
      {"a: &a {host: h, db: x}\ndatabase: {<<: *a, db: d}\n", true},
      {"a: &a {host: h}\nb: &b {<<: *a, user: u}\ndatabase: {<<: *b}\n", true},
      {"database: {<<: 5}\n", true},
      {"database: {host: h}\ndatabase: {db: d}\n", true},
      // Scalars and line breaks.
      {"line:\n  secret: >+\n    a\n\n", true},
      {"line: {secret: \"\\N\\_\"}\n", true},
      {"port: 1\rline:\r  secret: s\r", true},
      {"port: 1\xc2\x85line: {secret: s}\n", true},
      {"line:\n  secret: a\xe2\x80\xa8"
       "b\n",
       false},
      {"line:\n  secret: a\xc2\x85"
       "b\n",
       false},
      {"\xef\xbb\xbf\xef\xbb\xbfport: 1\n", true},
      {"port: 1\n\xef\xbb\xbfline: x\n", false},
      {"port: 1\nline: \xef\xbb\xbfx\n", true},
      // Keys and entries left empty, tabs after an indicator.
      {":\n", false},
      {": v\n", false},
      {"port: [a,, b]\n", false},
      {"database:\n  -\ta\n", false},
      // Directives and tags.
      {"%YAML 1.3\n---\nport: 1\n", false},
      {"%YAML 1.0\n---\nport: 1\n", false},
      {"port: !u!foo 1\n", false},
      {"%TAG !u! tag:example.com,2000:\n---\nport: !u!foo 1\n", true},
      // Anchors and aliases.
      {"port: *nowhere\n", false},
      {"a: &x 1\nb: &x 2\n", false},
      {"a: &x 1\n---\nb: &x 2\n", true},
  };
  for (const Document& c : cases) {
    const std::string shown = utils::Quote(c.yaml);
    ASSERT_EQ(support::LibyamlLoads(c.yaml), c.well_formed)
        << "libyaml disagrees with the table: " << shown;
    config::Config got;
    const utils::Status error = config::DecodeConfig(c.yaml, got);
    EXPECT_EQ(IsSyntaxError(error), !c.well_formed)
        << shown << " gives " << (error ? error->text : "no error");
  }
}

TEST(DecodeConfig, AnUnclosedQuoteIsNotReadAsAValue) {
  config::Config got;
  const utils::Status error = config::DecodeConfig("database:\n  host: \"abc\n", got);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text,
            "yaml: line 3: found unexpected end of stream while scanning a quoted scalar");
  EXPECT_EQ(got.Database.Host, "");
}

// A sequence of ten nodes and a list of `aliases` aliases of it, which add ten nodes each.
std::string TenNodesAliased(int aliases) {
  std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x]\nb: [";
  for (int i = 0; i < aliases; ++i) yaml += i ? ", *a" : "*a";
  return yaml + "]\ndatabase: {host: h}\n";
}

// Documents that libyaml loads, since it shares an alias's node, but whose walk would exhaust
// the process: the decoder refuses them before decoding anything.
TEST(DecodeConfig, RefusesDocumentsPastItsBounds) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name = 'b'; name <= 'i'; ++name) {
    laughs += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + char(name - 1);
    laughs += "]\n";
  }
  std::string merges = "a: &a {port: 1}\n";  // each level merges the one before it twice
  for (char name = 'b'; name <= 'p'; ++name) {
    merges += std::string(1, name) + ": &" + name + " {<<: [*" + char(name - 1) + ", *" +
              char(name - 1) + "]}\n";
  }
  merges += "database: *p\n";
  const std::string deep(config::yaml::kMaxDepth + 1, '[');
  std::string chain = "a0: &a0 []\n";  // shallow as written, deep through its aliases
  for (std::size_t i = 1; i <= config::yaml::kMaxDepth; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
             "]\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {laughs, "yaml: line 4: " + std::string(config::yaml::kTooLarge)},
      {merges, "yaml: line 11: " + std::string(config::yaml::kTooLarge)},
      {deep + std::string(config::yaml::kMaxDepth + 1, ']'),
       "yaml: line 1: " + std::string(config::yaml::kTooDeep)},
      {chain, "yaml: line 100: " + std::string(config::yaml::kTooDeep)},
      {"database: &d {<<: *d}\n", "yaml: line 1: " + std::string(config::yaml::kRecursiveAlias)},
      {TenNodesAliased(1001), "yaml: line 2: " + std::string(config::yaml::kTooLarge)},
  };
  for (const auto& [yaml, want] : cases) {
    ASSERT_TRUE(support::LibyamlLoads(yaml)) << yaml;
    config::Config got;
    const utils::Status error = config::DecodeConfig(yaml, got);
    ASSERT_TRUE(error) << yaml;
    EXPECT_EQ(error->text, want);
    EXPECT_EQ(got, config::Config{});
  }
  // Just within the bounds: the nodes written count only through the file's length, so a long
  // plain list is no alias bomb, and aliases may add up to the bound.
  std::string long_list = "database:\n  host: h\nlist:\n";
  for (int i = 0; i < 9990; ++i) long_list += "  - item\n";
  for (const std::string& yaml : {long_list, TenNodesAliased(1000)}) {
    config::Config decoded;
    EXPECT_EQ(config::DecodeConfig(yaml, decoded), std::nullopt) << yaml.substr(0, 80);
    EXPECT_EQ(decoded.Database.Host, "h");
  }
  config::Config got;
  EXPECT_EQ(config::DecodeConfig(std::string(config::yaml::kMaxDepth, '[') +
                                     std::string(config::yaml::kMaxDepth, ']'),
                                 got)
                ->text,
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config");
}

}  // namespace
