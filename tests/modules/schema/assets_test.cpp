/*
 * Compares the embedded schema assets with the source files they are served for, then feeds
 * damaged gzip streams to the loader and checks the exact error text. Asset and FindAsset look a
 * name up and run its loader, and LoadAsset unpacks the stream. Tests that need a broken stream
 * change a copy from StoredStream, so the embedded bytes stay as they are.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "modules/schema/embedded.hpp"
#include "modules/schema/schema.hpp"
#include "support/support.hpp"

namespace schema {
namespace {

using Bytes = std::vector<unsigned char>;

std::string SourceFile(const std::string& name) {
  // Binary mode keeps line endings untouched for the byte comparison. A file that cannot be opened
  // gives an empty string, not an error.
  std::ifstream in(std::string(support::kSourceDir) + "/src/modules/schema/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stored stream of an embedded asset, as a copy that a test may damage.
Bytes StoredStream(std::string_view name) {
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.name == name) return Bytes(file.gzip.begin(), file.gzip.end());
  }
  // ADD_FAILURE marks the test as failed without ending it, so the caller still receives an empty
  // stream.
  ADD_FAILURE() << "no embedded " << name;
  return {};
}

std::string ErrorOf(const utils::Result<std::string>& result) {
  return result ? "<ok>" : result.error().text;
}

TEST(AssetTest, ServesEachSourceFileUnderItsName) {
  std::vector<std::string> names;
  for (const auto& [name, loader] : Assets()) names.push_back(name);
  // A new asset has to be added to this list: an extra name fails the match just as a lacking one
  // does.
  EXPECT_THAT(names,
              testing::UnorderedElementsAre("schema/main.sql", "schema/20190106-1.sql",
                                            "schema/20190115-1.sql", "schema/dbVersion.json",
                                            "schema/store-1.sql", "schema/storeVersion.json"));
  for (const std::string& name : names) {
    utils::Result<std::string> bytes = Asset(name);
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(*bytes, SourceFile(name)) << name;
  }
}

TEST(AssetTest, LooksNamesUpExactlyAfterTurningBackslashesIntoSlashes) {
  struct Case {
    std::string name;
    std::string error;  // empty: found, with the content of schema/main.sql
  };
  // Each backslash becomes one slash and nothing is collapsed: schema\\\\main.sql holds two
  // backslashes, is looked up as schema//main.sql and is not found. The error still shows the name
  // with its backslashes.
  const Case cases[] = {
      {"schema/main.sql", ""},
      {"schema\\main.sql", ""},
      {"", "Asset  not found"},
      {"Schema/main.sql", "Asset Schema/main.sql not found"},
      {"schema/MAIN.sql", "Asset schema/MAIN.sql not found"},
      {"schema//main.sql", "Asset schema//main.sql not found"},
      {"schema/./main.sql", "Asset schema/./main.sql not found"},
      {"main.sql", "Asset main.sql not found"},
      {"schema\\\\main.sql", "Asset schema\\\\main.sql not found"},
      {"schema\\nothing.sql", "Asset schema\\nothing.sql not found"},
  };
  const std::string main_sql = SourceFile("schema/main.sql");
  for (const Case& c : cases) {
    utils::Result<std::string> bytes = Asset(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().text;
      EXPECT_EQ(*bytes, main_sql) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(bytes), c.error) << c.name;
    }
  }
}

TEST(AssetTest, EveryCallHandsOutABufferOfItsOwn) {
  utils::Result<std::string> first = Asset("schema/main.sql");
  utils::Result<std::string> second = Asset("schema/main.sql");
  ASSERT_TRUE(first && second);
  const std::string original = *second;
  first->assign("changed");
  EXPECT_EQ(*second, original);
  EXPECT_EQ(*Asset("schema/main.sql"), original);
}

TEST(AssetTest, WrapsALoaderFailureNamingTheAssetAsGiven) {
  Bytes damaged = StoredStream("schema/main.sql");
  damaged[0] = 0;
  AssetTable table;
  // The loader's name and the requested name differ in their slash, which shows that the outer
  // message uses the name as asked for and the inner one the loader's.
  table.emplace("schema/x.sql", [&damaged] { return LoadAsset("schema/x.sql", damaged); });
  EXPECT_EQ(ErrorOf(FindAsset(table, "schema\\x.sql")),
            "Asset schema\\x.sql can't read by error: Read \"schema/x.sql\": gzip: invalid header");
}

// Damages a copy of the stored stream of schema/main.sql.
struct Damage {
  std::string what;
  void (*apply)(Bytes&);
  std::string error;  // the reader's text, after "Read \"schema/main.sql\": "
};

TEST(LoadAssetTest, ReportsADamagedStreamWithTheReadersText) {
  // A gzip header has ten bytes: magic in 0 and 1, method in 2, flags in 3. The compressed data
  // starts at byte 10 here, where 0xff sets the reserved block type 3 in its low bits. The last
  // eight bytes are the checksum and then the length, four each, hence size - 8 and size - 4;
  // damage to either gives the same message.
  const Damage cases[] = {
      {"empty stream", [](Bytes& b) { b.clear(); }, "EOF"},
      {"wrong magic", [](Bytes& b) { b[1] = 0x8c; }, "gzip: invalid header"},
      {"unknown method", [](Bytes& b) { b[2] = 7; }, "gzip: invalid header"},
      {"reserved flag", [](Bytes& b) { b[3] = 0x80; }, "gzip: invalid header"},
      {"cut inside the header", [](Bytes& b) { b.resize(6); }, "unexpected EOF"},
      {"cut inside the data", [](Bytes& b) { b.resize(b.size() / 2); }, "unexpected EOF"},
      {"cut inside the trailer", [](Bytes& b) { b.erase(b.end() - 3, b.end()); }, "unexpected EOF"},
      {"wrong checksum", [](Bytes& b) { b[b.size() - 8] ^= 1; }, "gzip: invalid checksum"},
      {"wrong length", [](Bytes& b) { b[b.size() - 4] ^= 1; }, "gzip: invalid checksum"},
      {"reserved block type", [](Bytes& b) { b[10] = 0xff; },
       "flate: corrupt input before offset 11"},
      {"garbage after the member", [](Bytes& b) { b.insert(b.end(), 12, 'x'); },
       "gzip: invalid header"},
  };
  for (const Damage& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    Bytes stream = StoredStream("schema/main.sql");
    c.apply(stream);
    EXPECT_EQ(ErrorOf(LoadAsset("schema/main.sql", stream)), "Read \"schema/main.sql\": " + c.error)
        << c.what;
  }
}

TEST(LoadAssetTest, ReadsMembersBackToBack) {
  Bytes stream = StoredStream("schema/20190115-1.sql");
  Bytes twice = stream;
  // Inserting from stream, not from twice itself, matters because growing a vector invalidates
  // iterators into it.
  twice.insert(twice.end(), stream.begin(), stream.end());
  const std::string text = SourceFile("schema/20190115-1.sql");
  EXPECT_EQ(ErrorOf(LoadAsset("n", twice)), "<ok>");
  EXPECT_EQ(*LoadAsset("n", twice), text + text);
}

TEST(LoadAssetTest, QuotesTheNameTheWayGoDoes) {
  EXPECT_EQ(ErrorOf(LoadAsset("a\"b\\c\n\t\x01\x7f\xff\xc2\x85\xc3\xa9", Bytes{})),
            "Read \"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xff\\u0085\xc3\xa9\": EOF");
}

}  // namespace
}  // namespace schema
