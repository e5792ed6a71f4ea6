#include "router/line/signature.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
  const char* hex;  // the digest, or its first bytes where the case truncates it
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// RFC 4231, test cases 1 to 7: keys shorter than the digest, of its size and longer than the
// hash's block (6, 7), data longer than the block (7); case 5's digest is truncated to 128 bits.
// Then the empty key and message.
const HmacCase kHmacCases[] = {
    {"Rfc4231Case1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Rfc4231Case2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"Rfc4231Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"Rfc4231Case4",
     Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
            0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}),
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"Rfc4231Case5", std::string(20, '\x0c'), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552b"},
    {"Rfc4231Case6", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"Rfc4231Case7", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"EmptyKeyAndData", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

// Whether `digest` is the one `c` gives, in full or, for a truncating case, its first bytes.
testing::AssertionResult MatchesCase(const std::optional<Digest>& digest, const HmacCase& c) {
  if (!digest) return testing::AssertionFailure() << c.name << ": no digest";
  const std::string hex = Hex(*digest);
  const std::string_view expected = c.hex;
  if (hex.substr(0, expected.size()) == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << c.name << ": " << hex << ", expected " << expected;
}

// Every HMAC this build has; the service's (line::Hmac) is one of them.
#if CARDBOT_HMAC_OVER_SHA256
using HmacBuilds = testing::Types<Sha256Hmac, EvpMacHmac>;
#else
using HmacBuilds = testing::Types<EvpMacHmac>;
#endif

struct HmacBuildName {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, EvpMacHmac> ? "EvpMac" : "Sha256";
  }
};

template <class T>
class HmacTest : public testing::Test {};
TYPED_TEST_SUITE(HmacTest, HmacBuilds, HmacBuildName);

TYPED_TEST(HmacTest, MatchesTheKnownDigests) {
  for (const HmacCase& c : kHmacCases) {
    TypeParam hmac;
    EXPECT_TRUE(MatchesCase(hmac.Compute(c.key, c.data), c));
  }
}

// One state kept over many calls, as an I/O thread keeps it: the same key again, a key that
// replaces it, a key that is a prefix of the one before, and the first key once more all give
// the digests of fresh computations.
TYPED_TEST(HmacTest, KeptStateFollowsEveryKeyChange) {
  std::vector<HmacCase> sequence(std::begin(kHmacCases), std::end(kHmacCases));
  sequence.push_back(kHmacCases[0]);
  sequence.push_back(kHmacCases[0]);
  sequence.insert(sequence.end(), std::rbegin(kHmacCases), std::rend(kHmacCases));
  sequence.push_back({"KeyPrefix", std::string(19, '\x0b'), "Hi There",
                      "6f34c39f65122a260432cec53fc435a90ac628609c3a3986c7ae80f9df8dd5b7"});
  TypeParam hmac;
  for (const HmacCase& c : sequence) EXPECT_TRUE(MatchesCase(hmac.Compute(c.key, c.data), c));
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
