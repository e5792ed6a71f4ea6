#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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

}  // namespace
