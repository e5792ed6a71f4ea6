// Malformed documents against libyaml, a YAML 1.1 reader, as the oracle: whatever it refuses
// in the first document, or where a second one should start, the configuration decoder refuses
// with a "yaml: " syntax error; what it accepts, the decoder reads.
#include <gtest/gtest.h>
#include <yaml.h>

#include <string>
#include <string_view>

#include "modules/config/config.hpp"
#include "utils/quote.hpp"

namespace {

// libyaml's verdict on `text` up to the start of its second document: the first document, and
// that whatever follows it opens a new one. The decoder reads no further.
bool LibyamlAccepts(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool accepted = false;
  int documents = 0;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    if (event.type == YAML_DOCUMENT_START_EVENT) ++documents;
    const bool done = event.type == YAML_STREAM_END_EVENT || documents == 2;
    yaml_event_delete(&event);
    if (done) {
      accepted = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  return accepted;
}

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
      // After the root node, only a new document may follow; yaml-cpp would drop the rest.
      {"\"abc\"\nport: 1\n", false},
      {"  port: 1\n line: x\n", false},
      {"[1]\n- a\n", false},
      {"port: 1\n...\nline: x\n", false},
      // Only the first document is read.
      {"port: 1\n---\n]\n", true},
      {"port: 1\n...\n", true},
  };
  for (const Document& c : cases) {
    const std::string shown = utils::Quote(c.yaml);
    ASSERT_EQ(LibyamlAccepts(c.yaml), c.well_formed)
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

}  // namespace
