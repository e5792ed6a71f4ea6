#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lineobj/lineobj.hpp"

namespace lineobj {
namespace {

struct RawCase {
  const char* name;
  std::string body;
  std::vector<std::string> texts;  // each event's text, as the body holds it
};

const RawCase kRawCases[] = {
    // No events.
    {"NullBody", " \n null\t", {}},
    {"EmptyObject", "{ }", {}},
    {"NoEventsMember", R"({"destination":"U0","x":[{"type":"a"}]})", {}},
    {"EventsNull", R"({"events":null})", {}},
    {"EventsEmpty", "{\"events\":[ \n ]}", {}},

    // The elements, null ones included, each without the white space around it.
    {"OneEvent", R"({"destination":"U0","events":[{"type":"a"}]})", {R"({"type":"a"})"}},
    {"NullEntries",
     R"({"events":[null, {"type":"a"} ,null]})",
     {"null", R"({"type":"a"})", "null"}},
    {"WhiteSpaceOfEveryKind",
     " \t\r\n{ \t\r\n\"events\" \t\r\n: \t\r\n[ \t\r\n{ \"type\" :\t\"a\" } \t\r\n, \t\r\nnull"
     " \t\r\n] \t\r\n} \t\r\n",
     {"{ \"type\" :\t\"a\" }", "null"}},
    {"NestedValues",
     R"({"events":[{"message":{"a":[[1,{"b":[]}],{}],"c":{"d":{"e":null}}},"type":"x"},{}]})",
     {R"({"message":{"a":[[1,{"b":[]}],{}],"c":{"d":{"e":null}}},"type":"x"})", "{}"}},
    {"BracketsQuotesAndBackslashesInStrings",
     R"({"a]":"}\"","events":[{"type":"]}\"\\","message":{"t":"\\\"[{","\"}":"\\"}},{"type":"\\"}]})",
     {R"({"type":"]}\"\\","message":{"t":"\\\"[{","\"}":"\\"}})", R"({"type":"\\"})"}},
    {"ScalarsOfEveryForm",
     R"({"n":-1.5e+10,"t":true,"f":false,"z":null,"events":[{"timestamp":-0,)"
     R"("message":{"x":1E-3,"y":[true,false,null,0]}},{"timestamp":12}],"m":0})",
     {R"({"timestamp":-0,"message":{"x":1E-3,"y":[true,false,null,0]}})", R"({"timestamp":12})"}},
    {"Utf8AndEscapesInStrings",
     "{\"events\":[{\"type\":\"\xc3\xa9]\\u00e9\\ud83d\\ude00\"}]}",
     {"{\"type\":\"\xc3\xa9]\\u00e9\\ud83d\\ude00\"}"}},

    // The last member named `events` counts, its name compared unescaped.
    {"LastEventsMember",
     R"({"events":[{"type":"a"}],"x":1,"events":[null,{"type":"b"}]})",
     {"null", R"({"type":"b"})"}},
    {"LastEventsNull", R"({"events":[{"type":"a"}],"events":null})", {}},
    {"EarlierEventsOfWrongKind", R"({"events":1,"events":{"a":[]},"events":[{}]})", {"{}"}},
    {"EarlierEventsWithWrongElements", R"({"events":[1,{"type":2}],"events":[{}]})", {"{}"}},
    {"EscapedName",
     R"({"events":[{"type":"a"}],"ev\u0065nts":[{"type":"b"}]})",
     {R"({"type":"b"})"}},
    {"NameAllEscapes",
     R"({"events":[null],"\u0065\u0076\u0045\u006E\u0074\u0073":[null],)"
     R"("\u0065\u0076\u0065\u006E\u0074\u0073":[{}]})",
     {"{}"}},
    {"NamesThatAreNotEvents",
     R"({"events":[{}],"events\u0000":[null],"Events":[null],"event":[null],"eventss":[null],)"
     R"("ev\"ents":[null],"\u00e9vents":[null],"events\n":[null],"a\"events":[null],"":[null]})",
     {"{}"}},
    {"EventsInsideOtherValues",
     R"({"x":{"events":[null]},"y":["events",[null]],"events":[{"events":[null,null]}],)"
     R"("z":"\"events\":[null]"})",
     {R"({"events":[null,null]})"}},
};

class RawEventTextsTest : public testing::TestWithParam<RawCase> {};

TEST_P(RawEventTextsTest, GivesEachEventAsTheBodyHoldsIt) {
  const RawCase& c = GetParam();
  const std::optional<HookEvent> hook = ParseWebhookBody(c.body);
  ASSERT_TRUE(hook.has_value()) << "every row is a body the service accepts";

  std::vector<std::string_view> texts{"left from an earlier body"};
  ASSERT_TRUE(RawEventTexts(c.body, texts));
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), c.texts);
  ASSERT_EQ(texts.size(), hook->Events.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i] == "null", hook->Events[i] == nullptr) << i;
    // Views into the body itself, not copies.
    EXPECT_TRUE(texts[i].data() >= c.body.data() &&
                texts[i].data() + texts[i].size() <= c.body.data() + c.body.size())
        << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawEventTextsTest, testing::ValuesIn(kRawCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A body cut short anywhere is one that cannot be walked through: the walk ends within the bytes
// given (each prefix is a heap block of its own size, so that AddressSanitizer sees a step past
// it), and gives false.
TEST(RawEventTexts, EveryPrefixOfABodyEndsInsideItAndFails) {
  const std::string body =
      R"( {"destination":"U0","events":[{"type":"]}\"\\","message":{"a":[1,-2.5e3,{"b":"\u0065"}],)"
      R"("t":true}},null],"ev\u0065nts":[{"x":false},null] } )";
  std::vector<std::string_view> texts;
  ASSERT_TRUE(RawEventTexts(body, texts));
  ASSERT_EQ(texts.size(), 2u);
  // Up to the closing brace: what follows it is white space, which a whole body may lack.
  const std::size_t whole = body.rfind('}') + 1;
  for (std::size_t size = 0; size < whole; ++size) {
    const auto prefix = std::make_unique<char[]>(size);
    body.copy(prefix.get(), size);
    EXPECT_FALSE(RawEventTexts(std::string_view(prefix.get(), size), texts)) << size;
  }
}

}  // namespace
}  // namespace lineobj
