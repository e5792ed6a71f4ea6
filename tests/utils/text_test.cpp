#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace {

TEST(ParseNumber, TakesTheWholeTextOrNothing) {
  EXPECT_EQ(utils::ParseNumber<std::uint64_t>("1048576"), 1048576u);
  EXPECT_EQ(utils::ParseNumber<std::int64_t>("-42"), -42);
  EXPECT_EQ(utils::ParseNumber<float>("1.5"), 1.5f);
  for (const char* text : {"", " 1", "1 ", "+1", "1x", "0x10"}) {
    EXPECT_EQ(utils::ParseNumber<std::uint64_t>(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(utils::ParseNumber<std::uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(utils::ParseNumber<unsigned short>("65536"), std::nullopt);
  EXPECT_EQ(utils::ParseNumber<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(ParseBool, KnowsTheTwelveSpellings) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_EQ(utils::ParseBool(yes), true);
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(utils::ParseBool(no), false);
  for (const char* neither : {"", "yes", "tRUE", "2", " true"}) {
    EXPECT_EQ(utils::ParseBool(neither), std::nullopt) << neither;
  }
}

TEST(PercentEncode, KeepsOnlyTheUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"/etc/a b.pem", "%2Fetc%2Fa%20b.pem"},
      {":@?#[]&=+$,;%!'()*", "%3A%40%3F%23%5B%5D%26%3D%2B%24%2C%3B%25%21%27%28%29%2A"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(utils::PercentEncode(text), encoded);
}

}  // namespace
