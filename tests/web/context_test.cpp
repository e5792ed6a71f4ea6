#include "web/context.hpp"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace {

// A bare context, as the engine makes one per request.
class ContextTest : public testing::Test {
 protected:
  web::Request request;
  web::Response response;
  web::HandlersChain chain;
  web::Context ctx{request, response, chain};
};

// The store keeps its first entries in place and the rest beside them: every key, on either side,
// is found, and setting a key again replaces its value wherever it is.
TEST_F(ContextTest, StoreFindsEveryKeyInPlaceAndBeyond) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "a long key beyond SSO"};
  for (std::size_t i = 0; i < keys.size(); ++i) ctx.Set(keys[i], static_cast<int>(i));
  ctx.Set("b", 100);  // in place
  ctx.Set("f", 500);  // beyond
  const std::vector<int> expected = {0, 100, 2, 3, 4, 500, 6};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::any* value = ctx.Get(keys[i]);
    ASSERT_NE(value, nullptr) << keys[i];
    EXPECT_EQ(std::any_cast<int>(*value), expected[i]) << keys[i];
  }
  EXPECT_EQ(ctx.Get("g"), nullptr);
  EXPECT_EQ(ctx.Get(""), nullptr);
}

// Reading in place leaves the bytes in the request; any read after the first gives nothing.
TEST_F(ContextTest, BodyReadInPlaceStaysWithTheRequest) {
  request.body = "the body";
  utils::Result<const std::string*> body = ctx.ReadBodyInPlace();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, &request.body);
  EXPECT_EQ(**body, "the body");
  EXPECT_EQ(**ctx.ReadBodyInPlace(), "");
  EXPECT_EQ(*ctx.ReadBody(), "");
  EXPECT_EQ(request.body, "the body");
}

// Headers cleared between answers keep their storage but never show again, and a header set
// twice, in any case, keeps its first place and its last value, without line breaks.
TEST_F(ContextTest, HeadersOfAnEarlierAnswerNeverShow) {
  ctx.SetHeader("X-First", "1");
  ctx.SetHeader("X-Second", "2");
  ctx.SetHeader("X-Third", "3");
  response.headers.clear();
  ctx.SetHeader("Content-Type", "text/plain");
  ctx.SetHeader("X-Other", "o\r\nInjected: yes");
  ctx.SetHeader("content-type", "text/html");
  const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "text/html"},
                                                                     {"X-Other", "oInjected: yes"}};
  EXPECT_EQ(std::vector(response.headers.begin(), response.headers.end()), expected);
  EXPECT_EQ(ctx.ResponseHeader("X-First"), "");
  EXPECT_FALSE(ctx.HasResponseHeader("X-Third"));
}

}  // namespace
