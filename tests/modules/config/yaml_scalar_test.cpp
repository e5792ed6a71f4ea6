/*
 * Checks how a plain YAML scalar gets its tag from its spelling alone, and how integer text
 * becomes a 64-bit value or nothing. Both tests are tables of input and expected result, with the
 * input printed on a mismatch.
 */
#include "modules/config/yaml_scalar.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(ResolvePlainTag, FollowsTheYaml11Forms) {
  // Near misses sit beside the accepted forms: "08" is no octal number, since 8 is not an octal
  // digit, yet it still reads as a float, whereas "0o8" falls back to a string.
  const std::pair<std::string, std::string> cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"Null", "!!null"},
      {"nULL", "!!str"},
      {"y", "!!bool"},
      {"NO", "!!bool"},
      {"on", "!!bool"},
      {"oN", "!!str"},
      {"True", "!!bool"},
      {"0", "!!int"},
      {"-0x_1f", "!!int"},
      {"0B1_0", "!!int"},
      {"0o7", "!!int"},
      {"0o8", "!!str"},
      {"1__0", "!!int"},
      {"_1", "!!str"},
      {"+", "!!str"},
      {"08", "!!float"},
      {".5", "!!float"},
      {"1.", "!!float"},
      {"1_0.5e-3", "!!float"},
      {"1e", "!!str"},
      {".nan", "!!float"},
      {"-.nan", "!!str"},
      {"2001-1-2 3:04:05", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-1-2", "!!str"},
      {"1:30", "!!str"},
      {"0x1F ", "!!str"},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(ResolvePlainTag(text), tag) << text;
}

TEST(ParseYamlInt, ValuesAndRange) {
  // The range is asymmetric: hexadecimal 8000000000000000 is one more than INT64_MAX and is
  // refused, but with a minus sign it is exactly INT64_MIN. A leading zero means octal, so 0777 is
  // 7*64 + 7*8 + 7 = 511.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1_000_000", 1000000},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"0x8000000000000000", std::nullopt},
      {"-0x8000000000000000", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0777", 511},
      {"0b11", 3},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseYamlInt(text), want) << text;
}

}  // namespace
}  // namespace config
