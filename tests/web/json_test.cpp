#include "web/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "web/context.hpp"

namespace {

namespace json = boost::json;

std::string Encoded(std::string_view text) {
  return web::EncodeJson(json::value(json::string(text)));
}

struct StringCase {
  std::string name;
  std::string input;
  std::string expected;  // the whole JSON text, quotes included
};

class JsonStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, WritesTheExpectedEscapes) {
  EXPECT_EQ(Encoded(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonStringTest,
    testing::Values(
        StringCase{"plain", "success", R"("success")"}, StringCase{"empty", "", R"("")"},
        StringCase{"html", "<a href=\"x\">&</a>",
                   R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        StringCase{"backslash", "a\\b", R"("a\\b")"},
        StringCase{"named_controls", "\n\r\t", R"("\n\r\t")"},
        StringCase{"other_controls", std::string("\x00\x01\x08\x0c\x1f", 5),
                   R"("\u0000\u0001\u0008\u000c\u001f")"},
        StringCase{"delete_unchanged", "\x7f", "\"\x7f\""},
        StringCase{"line_separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"valid_multibyte", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
        StringCase{"near_separator", "\u2027\u202a", "\"\u2027\u202a\""},
        StringCase{"lone_continuation", "a\x80z", R"("a\ufffdz")"},
        StringCase{"invalid_leads", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
        StringCase{"overlong_two_byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
        StringCase{"overlong_three_byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"overlong_four_byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
        StringCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"above_max", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        StringCase{"max_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        StringCase{"truncated_then_ascii", "\xe2\x82z", R"("\ufffd\ufffdz")"},
        StringCase{"truncated_at_end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"}),
    [](const auto& test) { return test.param.name; });

struct NumberCase {
  double input;
  std::string expected;
};

class JsonDoubleTest : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonDoubleTest, WritesTheShortestRoundTrip) {
  EXPECT_EQ(web::EncodeJson(json::value(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Doubles, JsonDoubleTest,
                         testing::Values(NumberCase{0.0, "0"}, NumberCase{-0.0, "-0"},
                                         NumberCase{1.5, "1.5"}, NumberCase{0.1, "0.1"},
                                         NumberCase{100.0, "100"},
                                         NumberCase{1e20, "100000000000000000000"},
                                         NumberCase{1e21, "1e+21"}, NumberCase{1.5e300, "1.5e+300"},
                                         NumberCase{0.000001, "0.000001"}, NumberCase{1e-7, "1e-7"},
                                         NumberCase{-2.5e-10, "-2.5e-10"},
                                         NumberCase{5e-324, "5e-324"},
                                         NumberCase{0.30000000000000004, "0.30000000000000004"}));

TEST(JsonEncodeTest, WritesNestedValuesCompactWithSortedKeys) {
  json::object inner{{"z", nullptr}, {"b", true}, {"a", false}};
  json::object outer{
      {"list", json::array{1, -2, std::uint64_t{18446744073709551615u}, "x", json::array{}}},
      {"inner", inner},
      {"B", json::object{}},
      {"\xc3\xa9", 1},
      {"a<", 2}};
  EXPECT_EQ(
      web::EncodeJson(outer),
      R"({"B":{},"a\u003c":2,"inner":{"a":false,"b":true,"z":null},"list":[1,-2,18446744073709551615,"x",[]],)"
      "\"\xc3\xa9\":1}");
}

TEST(JsonEncodeTest, NonFiniteNumbersThrowWithTheirName) {
  const auto message_of = [](double d) {
    try {
      web::EncodeJson(json::object{{"n", json::array{d}}});
    } catch (const web::JsonEncodeError& error) {
      return std::string(error.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message_of(std::numeric_limits<double>::quiet_NaN()), "json: unsupported value: NaN");
  EXPECT_EQ(message_of(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf");
  EXPECT_EQ(message_of(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf");
}

// The framework's JSON answer on a bare context.
class ContextJsonTest : public testing::Test {
 protected:
  web::Request request;
  web::Response response;
  web::HandlersChain chain;
  web::Context ctx{request, response, chain};
};

TEST_F(ContextJsonTest, SetsTheJsonContentTypeAndBody) {
  ctx.JSON(201, json::object{{"message", "ok"}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(ctx.ResponseHeader("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, R"({"message":"ok"})");
  EXPECT_TRUE(response.written);
}

TEST(ContextJson, KeepsAContentTypeThatAHandlerSet) {
  struct Case {
    const char* name;   // as the handler spelled it
    const char* value;  // what it set
  };
  for (const Case& c : {Case{"Content-Type", "text/plain"}, Case{"content-type", "text/x-a"},
                        Case{"Content-Type", ""}}) {
    web::Request request;
    web::Response response;
    web::HandlersChain chain;
    web::Context ctx{request, response, chain};
    ctx.SetHeader(c.name, c.value);
    ctx.JSON(200, json::object{{"message", "ok"}});
    ASSERT_EQ(response.headers.size(), 1u) << c.name << ": " << c.value;
    EXPECT_EQ(response.headers[0].first, c.name);
    EXPECT_EQ(response.headers[0].second, c.value);
    EXPECT_EQ(response.body, R"({"message":"ok"})");
  }
}

// The encoding goes into the answer's body as it runs: what it wrote before the failure goes too.
TEST_F(ContextJsonTest, FailedEncodingLeavesTheResponseUntouched) {
  EXPECT_THROW(ctx.JSON(200, json::object{{"a", "written first"}, {"n", std::nan("")}}),
               web::JsonEncodeError);
  EXPECT_FALSE(response.written);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body, "");
}

}  // namespace
