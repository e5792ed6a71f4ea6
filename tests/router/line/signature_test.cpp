#include "router/line/signature.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "web/io_thread.hpp"

namespace line {
namespace {

std::string Hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* hex;
};

// RFC 4231, test cases 1, 2 and 6 (a key longer than the hash's block), and the empty key
// and message.
const HmacCase kHmacCases[] = {
    {"Rfc4231Case1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Rfc4231Case2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"Rfc4231Case6", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"EmptyKeyAndData", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

class HmacSha256Test : public testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha256Test, MatchesKnownDigest) {
  std::optional<Digest> digest = HmacSha256(GetParam().key, GetParam().data);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(Hex(*digest), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Vectors, HmacSha256Test, testing::ValuesIn(kHmacCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each I/O thread keeps its state keyed between calls: the same key again, a key that replaces
// it, a key that is a prefix of the one before, and the first key once more all give the
// digests of fresh computations.
TEST(HmacSha256, KeyedContextFollowsEveryKeyChange) {
  web::IoThread thread;
  const web::IoThread::Bind bound(thread);
  std::vector<HmacCase> sequence(std::begin(kHmacCases), std::end(kHmacCases));
  sequence.push_back(kHmacCases[0]);
  sequence.insert(sequence.end(), std::rbegin(kHmacCases), std::rend(kHmacCases));
  sequence.push_back({"KeyPrefix", std::string(19, '\x0b'), "Hi There",
                      "6f34c39f65122a260432cec53fc435a90ac628609c3a3986c7ae80f9df8dd5b7"});
  for (const HmacCase& c : sequence) {
    std::optional<Digest> digest = HmacSha256(c.key, c.data);
    ASSERT_TRUE(digest.has_value()) << c.name;
    EXPECT_EQ(Hex(*digest), c.hex) << c.name;
  }
}

TEST(Base64, Rfc4648VectorsAndAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the standard alphabet, not "-_"
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    std::span<const unsigned char> view(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size());
    EXPECT_EQ(Base64(view), text) << "for " << bytes.size() << " bytes";
  }
}

TEST(LineSignature, IsThePaddedBase64OfTheBodysDigest) {
  EXPECT_EQ(LineSignature("s3cr3t", R"({"events":[]})"),
            "h4LtbscV2rUVoFvFlo+R8kGvF3ms0+NpkvDb3sT2ZxI=");
  EXPECT_EQ(LineSignature("s3cr3t", ""), "PIHMlJbhwlJQ9sy4X2l8G7Yj40gNZTitjLamZIFCd30=");
  EXPECT_NE(LineSignature("other", R"({"events":[]})"),
            LineSignature("s3cr3t", R"({"events":[]})"));
}

TEST(ConstantTimeEquals, MatchesOnlyTheSameBytes) {
  const std::string signature = "h4LtbscV2rUVoFvFlo+R8kGvF3ms0+NpkvDb3sT2ZxI=";
  struct Case {
    std::string other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {signature, true},
      {"x" + signature.substr(1), false},                       // first byte differs
      {signature.substr(0, 43) + "A", false},                   // last byte differs
      {signature.substr(0, 43), false},                         // a prefix: shorter
      {signature + "=", false},                                 // longer
      {"H4LtbscV2rUVoFvFlo+R8kGvF3ms0+NpkvDb3sT2ZxI=", false},  // letter case counts
      {"h4LtbscV2rUVoFvFlo-R8kGvF3ms0-NpkvDb3sT2ZxI=", false},  // URL-safe alphabet
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEquals(signature, c.other), c.equal) << c.other;
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace line
