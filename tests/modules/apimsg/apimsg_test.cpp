/*
 * Checks the status and the encoded JSON body that apimsg::GetRes makes from a message name and an
 * optional payload. One table of cases drives a parameterized test, and a separate test makes sure
 * that changing a returned object leaves later results alone. Bodies are compared as encoded text,
 * so key order and escaping are checked too.
 */
#include "modules/apimsg/apimsg.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "web/json.hpp"

namespace {

namespace json = boost::json;

struct Case {
  std::string label;
  std::string name;
  apimsg::Payload payload;
  std::int64_t status;
  std::string body;
};

// GetRes for every catalogue entry and payload kind, the body as it goes out on the wire.
std::vector<Case> Cases() {
  // A name outside the catalogue, even "success" in lower case, gives status 500, yet a text
  // payload still sets its message: "Nope" with "custom" gives 500 and "custom". An empty text
  // counts as a payload and an empty map gives {}, while a number or a list leaves the default
  // message.
  return {
      {"success_default", "Success", {}, 200, R"({"message":"success"})"},
      {"internal_default", "InternalError", {}, 500, R"({"message":"internal error"})"},
      {"notfound_is_400", "NotFound", {}, 400, R"({"message":"not found"})"},
      {"dataformat_default", "DataFormat", {}, 400, R"({"message":"data format error"})"},
      {"loginfirst_default", "LoginFirst", {}, 401, R"({"message":"login first"})"},
      {"forbidden_default", "Forbidden", {}, 403, R"({"message":"forbidden"})"},
      {"text_payload", "DataFormat", std::string("body read fail"), 400,
       R"({"message":"body read fail"})"},
      {"empty_text", "Success", std::string(), 200, R"({"message":""})"},
      {"escaped_text", "Forbidden", std::string("<a&b>"), 403,
       R"({"message":"\u003ca\u0026b\u003e"})"},
      {"unknown_name", "success", {}, 500, R"({"message":"internal error"})"},
      {"empty_name", "", {}, 500, R"({"message":"internal error"})"},
      {"unknown_with_text", "Nope", std::string("custom"), 500, R"({"message":"custom"})"},
      {"text_map_sorted", "Success", apimsg::TextMap{{"b", "2"}, {"a", "1"}}, 200,
       R"({"a":"1","b":"2"})"},
      {"empty_text_map", "Success", apimsg::TextMap{}, 200, "{}"},
      {"value_map_sorted", "LoginFirst", apimsg::ValueMap{{"n", 3}, {"list", json::array{1, "x"}}},
       401, R"({"list":[1,"x"],"n":3})"},
      {"empty_value_map", "Success", apimsg::ValueMap{}, 200, "{}"},
      {"number_payload", "Success", apimsg::Other{42}, 200, R"({"message":"success"})"},
      {"json_list_payload", "NotFound", apimsg::Other{json::value(json::array{1, 2})}, 400,
       R"({"message":"not found"})"},
  };
}

class GetResTest : public testing::TestWithParam<Case> {};

TEST_P(GetResTest, BuildsStatusAndBody) {
  const Case& c = GetParam();
  const apimsg::ResObject res = apimsg::GetRes(c.name, c.payload);
  EXPECT_EQ(res.Status, c.status);
  EXPECT_EQ(web::EncodeJson(res.Obj), c.body);
}

// The label becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Catalogue, GetResTest, testing::ValuesIn(Cases()),
                         [](const auto& test) { return test.param.label; });

// One result has its message overwritten and another gains a key; a third call must still give the
// default body, which fails if results share their JSON with the catalogue.
TEST(GetResTest, CallsDoNotChangeTheCatalogue) {
  apimsg::ResObject first = apimsg::GetRes("Success", std::string("changed"));
  first.Obj.as_object()["message"] = "mutated";
  apimsg::ResObject plain = apimsg::GetRes("Success");
  plain.Obj.as_object()["extra"] = 1;
  EXPECT_EQ(web::EncodeJson(apimsg::GetRes("Success").Obj), R"({"message":"success"})");
}

}  // namespace
