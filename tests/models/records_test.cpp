/*
 * Checks two text parsers on literals and the row readers on rows from a real PostgreSQL.
 * ParseTextArray and ParseDate are run without a database, since they take the text form in which
 * the server writes arrays and dates. ScanCards and ScanSets get the result of a select that
 * builds its row from constants, so no table has to exist. The fixture gives each of those tests
 * an empty database and one pool, and Select carries the rows from there to the reader.
 */
#include "models/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pg_fixture.hpp"

namespace models {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(ParseTextArrayTest, ReadsPostgresArrayText) {
  struct Case {
    std::string text;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{W,U,B}", {"W", "U", "B"}},
      {R"({"Legendary Creature","a,b","{x}"})", {"Legendary Creature", "a,b", "{x}"}},
      {R"({"say \"hi\"","back\\slash"})", {"say \"hi\"", "back\\slash"}},
      {R"({"",""})", {"", ""}},
      {R"({"NULL",nullish})", {"NULL", "nullish"}},
      {R"({ a b , "c" })", {"a b", "c"}},
      {R"({a\,b,c\ })", {"a,b", "c "}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"{\xc3\xa9t\xc3\xa9}", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    utils::Result<std::vector<std::string>> elements = ParseTextArray(c.text);
    ASSERT_TRUE(elements) << c.text << ": " << elements.error().text;
    EXPECT_EQ(*elements, c.elements) << c.text;
  }
}

TEST(ParseTextArrayTest, RefusesWhatIsNotAOneDimensionalTextArray) {
  // An unquoted null is refused in either case, as a string vector has no place for it. The others
  // are cut short, have an empty unquoted element, nest a second dimension or go on after the
  // closing brace or quote.
  for (const char* text : {"", "a", "{", "{a", "{a,}", "{,a}", "{a}x", "{NULL}", "{a,null}",
                           "{{a},{b}}", R"({"a)", R"({"a"b})", "[0:1]"}) {
    EXPECT_FALSE(ParseTextArray(text)) << text;
  }
}

TEST(ParseDateTest, ReadsIsoDatesAsMidnightUtc) {
  EXPECT_EQ(*ParseDate("2019-01-06"), sys_seconds{sys_days{2019y / January / 6}});
  EXPECT_EQ(*ParseDate("1993-08-05"), sys_seconds{sys_days{1993y / August / 5}});
  // The whole text must be one real calendar day with two-digit month and day: 2019-02-30 has the
  // right form and still fails, and so does a valid date with " BC" or "x" after it.
  for (const char* text : {"", "2019-1-6", "2019-02-30", "2019-13-01", "2019-01-06 BC", "infinity",
                           "2019-01-06x", "20190106"}) {
    EXPECT_FALSE(ParseDate(text)) << text;
  }
}

class RecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto pool = pg::Pool::Open(support::PgUrl(support::CreateDatabase()));
    ASSERT_TRUE(pool) << pool.error().text;
    pool_ = *pool;
  }

  // The lease goes back to the pool when this returns, while the rows are handed out by value and
  // are read after that.
  pg::Rows Select(const std::string& sql) {
    pg::Result<pg::Lease> lease = pool_->Acquire();
    EXPECT_TRUE(lease) << lease.error().text;
    pg::Result<pg::Rows> rows = lease->Query(sql);
    EXPECT_TRUE(rows) << rows.error().text;
    return *rows;
  }

  std::shared_ptr<pg::Pool> pool_;
};

// Columns in another order than the record's fields, plus one the record does not know.
constexpr const char* kCardColumns = R"(
    '{Creature,Artifact}'::text[] as types, -1 as tcgplayerid, 'Rod of "Ruin"' as name,
    '{}'::text[] as subtypes, '{Legendary}'::text[] as supertypes, 2.5::float8 as cmc,
    '{"Fire","Ice, too"}'::text[] as names, '{R}'::text[] as colors,
    '{R,U}'::text[] as color_identity, 'e3b0c442-98fc-4c14-9af0-0e2f5a1b2c3d'::uuid as id,
    '{3}' as mana_cost, 'M19' as set, 'Deals 1 damage.' as text, 'normal' as layout,
    'http://x/1.png' as image_url, '' as loyalty, 'Artifact' as type, '7a' as number,
    '1' as power, '2' as toughness)";

// The select lists its columns out of the record's order and adds color_identity between others,
// so a reader that went by position would fill the wrong fields.
TEST_F(RecordsTest, MapsACardRowByColumnName) {
  pg::Rows rows = Select(std::string("select") + kCardColumns);
  utils::Result<Cards> card = ScanCards(rows, 0);
  ASSERT_TRUE(card) << card.error().text;
  EXPECT_EQ(card->ID, "e3b0c442-98fc-4c14-9af0-0e2f5a1b2c3d");
  EXPECT_EQ(card->Name, "Rod of \"Ruin\"");
  EXPECT_FLOAT_EQ(card->CMC, 2.5f);
  EXPECT_EQ(card->ManaCost, "{3}");
  EXPECT_EQ(card->Set, "M19");
  EXPECT_EQ(card->Text, "Deals 1 damage.");
  EXPECT_EQ(card->Layout, "normal");
  EXPECT_EQ(card->ImageURL, "http://x/1.png");
  EXPECT_EQ(card->Loyalty, "");
  EXPECT_EQ(card->Type, "Artifact");
  EXPECT_EQ(card->Number, "7a");
  EXPECT_EQ(card->Power, "1");
  EXPECT_EQ(card->Toughness, "2");
  EXPECT_THAT(card->Names, ElementsAre("Fire", "Ice, too"));
  EXPECT_THAT(card->Colors, ElementsAre("R"));
  EXPECT_THAT(card->ColorIdentity, ElementsAre("R", "U"));
  EXPECT_THAT(card->Types, ElementsAre("Creature", "Artifact"));
  EXPECT_THAT(card->Subtypes, IsEmpty());
  EXPECT_THAT(card->Supertypes, ElementsAre("Legendary"));
}

// Each case spoils one column of a row that is otherwise good, so the error must come from that
// column and name it.
TEST_F(RecordsTest, RefusesACardRowWithAMissingNullOrUnreadableColumn) {
  struct Case {
    std::string column;  // as kCardColumns writes it
    std::string replacement;
    std::string error;
  };
  const Case cases[] = {
      {", '2' as toughness", "", "column toughness: missing"},
      {"'M19' as set", "null::text as set", "column set: null"},
      {"'{R}'::text[] as colors", "'{R,NULL}'::text[] as colors",
       "column colors: array: NULL element"},
      {"2.5::float8 as cmc", "'2,5' as cmc", "column cmc: not a number: 2,5"},
  };
  for (const Case& c : cases) {
    std::string columns = kCardColumns;
    // The case's column text must stand in kCardColumns letter for letter: if find came back with
    // npos, replace would throw std::out_of_range.
    columns.replace(columns.find(c.column), c.column.size(), c.replacement);
    // No blank is needed after "select", because kCardColumns begins with a line break.
    utils::Result<Cards> card = ScanCards(Select("select" + columns), 0);
    ASSERT_FALSE(card) << c.error;
    EXPECT_EQ(card.error().text, c.error);
  }
}

TEST_F(RecordsTest, MapsASetRowWithOrWithoutAReleaseDate) {
  // Ordering by code puts M19 at row 0 and PRM at row 1. The cast in the first row gives the whole
  // column the date type, the null included.
  pg::Rows rows = Select(
      "select * from (values (-1, 'Core 2019', 'M19', '2018-07-13'::date), "
      "(-1, 'Promo', 'PRM', null)) as s(tcgplayerid, name, code, release_date) order by code");
  utils::Result<Sets> dated = ScanSets(rows, 0);
  ASSERT_TRUE(dated) << dated.error().text;
  EXPECT_EQ(dated->Code, "M19");
  EXPECT_EQ(dated->Name, "Core 2019");
  EXPECT_EQ(dated->ReleaseDate, sys_seconds{sys_days{2018y / July / 13}});
  utils::Result<Sets> undated = ScanSets(rows, 1);
  ASSERT_TRUE(undated) << undated.error().text;
  EXPECT_EQ(undated->Code, "PRM");
  // A null release date is a value here, not an error as a null set column is for a card.
  EXPECT_EQ(undated->ReleaseDate, std::nullopt);
}

}  // namespace
}  // namespace models
