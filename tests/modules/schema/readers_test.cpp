#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>

#include "modules/schema/schema.hpp"

namespace schema {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

TEST(ReadSchemaTest, ReadsAScriptByItsFileName) {
  utils::Result<std::string> script = ReadSchema("main.sql");
  ASSERT_TRUE(script) << script.error().text;
  EXPECT_EQ(*script, *Asset("schema/main.sql"));

  utils::Result<std::string> nested = ReadSchema("schema/main.sql");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "Asset schema/schema/main.sql not found");

  utils::Result<std::string> empty = ReadSchema("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "name is empty");
}

TEST(ReadVersionsTest, ListsTheThreeScriptsInOrderAndNoTests) {
  utils::Result<DBVersion> list = ReadVersions();
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_THAT(list->Versions, ElementsAre(FieldsAre("main.sql", 1), FieldsAre("20190106-1.sql", 2),
                                          FieldsAre("20190115-1.sql", 3)));
  EXPECT_THAT(list->Test, IsEmpty());
}

// The words of `text` (letters and underscores), in lower case.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

// Every listed script can be run and recorded by the deployment: it is an embedded asset, fits
// the recording column (the schema's version_ctrl.str holds 4096 characters, the store's
// event_store_version.str any text) and holds no transaction control of its own.
TEST(ReadVersionsTest, EveryListedScriptIsDeployable) {
  struct List {
    utils::Result<DBVersion> list;
    std::size_t most_bytes;
  };
  const List lists[] = {{ReadVersions(), 4096}, {ReadStoreVersions(), SIZE_MAX}};
  for (const auto& [list, most_bytes] : lists) {
    ASSERT_TRUE(list) << list.error().text;
    for (const VersionInfo& entry : list->Versions) {
      utils::Result<std::string> script = ReadSchema(entry.File);
      ASSERT_TRUE(script) << script.error().text;
      EXPECT_LE(script->size(), most_bytes) << entry.File;
      for (const char* control :
           {"begin", "commit", "rollback", "abort", "savepoint", "transaction"}) {
        EXPECT_EQ(Words(*script).count(control), 0u) << entry.File << ": " << control;
      }
    }
  }
}

TEST(ReadVersionsTest, TheStoreListsItsOneScriptApart) {
  utils::Result<DBVersion> list = ReadStoreVersions();
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_THAT(list->Versions, ElementsAre(FieldsAre("store-1.sql", 1)));
  EXPECT_THAT(list->Test, IsEmpty());
}

TEST(DecodeVersionsTest, ReadsTheTwoListsAndIgnoresTheRest) {
  utils::Result<DBVersion> list = DecodeVersions(
      R"({"other": {"x": 1}, "test": [{"file": "t.sql", "version": 9, "note": "n"}],
          "versions": [{"version": 2, "file": "a.sql"}, {"file": "b.sql"}, {}]})");
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_THAT(list->Versions,
              ElementsAre(FieldsAre("a.sql", 2), FieldsAre("b.sql", 0), FieldsAre("", 0)));
  EXPECT_THAT(list->Test, ElementsAre(FieldsAre("t.sql", 9)));
}

TEST(DecodeVersionsTest, MissingOrNullListsReadAsEmpty) {
  for (const char* text : {"{}", R"({"versions": null, "test": null})"}) {
    utils::Result<DBVersion> list = DecodeVersions(text);
    ASSERT_TRUE(list) << text << ": " << list.error().text;
    EXPECT_THAT(list->Versions, IsEmpty());
    EXPECT_THAT(list->Test, IsEmpty());
  }
}

TEST(DecodeVersionsTest, RefusesTextThatIsNotAVersionList) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "json: incomplete JSON"},
      {"{x", "json: syntax error"},
      {R"({"versions": [)", "json: incomplete JSON"},
      {"[]", "json: cannot read the version list: expected an object"},
      {R"({"versions": {}})", "json: cannot read versions: expected an array"},
      {R"({"test": [1]})", "json: cannot read test[0]: expected an object"},
      {R"({"versions": [{"file": 1}]})", "json: cannot read versions[0].file: expected a string"},
      {R"({"versions": [{}, {"version": "2"}]})",
       "json: cannot read versions[1].version: expected a 64-bit integer"},
      {R"({"versions": [{"version": 1.5}]})",
       "json: cannot read versions[0].version: expected a 64-bit integer"},
      {R"({"versions": [{"version": 9223372036854775808}]})",
       "json: cannot read versions[0].version: expected a 64-bit integer"},
  };
  for (const Case& c : cases) {
    utils::Result<DBVersion> list = DecodeVersions(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace schema
