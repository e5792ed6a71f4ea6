#include "utils/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/utf8.hpp"

namespace {

struct SequenceCase {
  std::string_view bytes;
  std::size_t length;  // 0: not well-formed
  char32_t code_point;
};

TEST(Utf8SequenceLength, MeasuresWellFormedSequencesAndRefusesTheRest) {
  const SequenceCase cases[] = {
      {"", 0, 0},
      {"a", 1, U'a'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9z", 2, 0xE9},  // only the first sequence counts
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\x80", 0, 0},          // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xff", 0, 0},              //
      {"\xc3", 0, 0},              // truncated
      {"\xe2\x82", 0, 0},          // truncated
      {"\xe2\x28\xa1", 0, 0},      // second byte is no continuation
      {"\xf0\x9f\x98\x28", 0, 0},  // last byte is no continuation
  };
  for (const SequenceCase& c : cases) {
    const std::size_t length = utils::Utf8SequenceLength(c.bytes);
    EXPECT_EQ(length, c.length) << utils::Quote(c.bytes);
    if (length != 0 && length == c.length) {
      EXPECT_EQ(utils::DecodeUtf8(c.bytes, length), c.code_point) << utils::Quote(c.bytes);
    }
  }
}

TEST(Quote, EscapesEveryByteAndCodePointThatDoesNotPrint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Bytes outside well-formed UTF-8, one escape each.
      {"\xff\x80", R"("\xff\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      // C1 controls.
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
      // Other spaces, separators, format characters, private use, noncharacters.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xb7\x90\xef\xbf\xbe", R"("\ufdd0\ufffe")"},
      {"\xf3\xa0\x81\x81", R"("\U000e0041")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable characters pass unchanged, at any length.
      {"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\xa1\xe2\x80\x90", "\"\xc2\xa1\xe2\x80\x90\""},  // just past U+00A0 and U+200F
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(utils::Quote(text), quoted);
  }
}

}  // namespace
