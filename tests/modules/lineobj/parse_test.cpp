#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/lineobj/lineobj.hpp"
#include "support/webhook_tree_reader.hpp"
#include "utils/worker_pool.hpp"

namespace lineobj {
namespace {

// One line per entry, so that a table row states the whole record it expects.
using webhooktree::Describe;

struct ParseCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;  // Describe() of the record; none when parsing fails
};

const std::optional<std::string> kFails = std::nullopt;
const std::string kNoEvents;
const std::string kBare = "type= ts=0 reply= src=none msg=none";

std::string Repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Events(std::string_view elements) {
  return R"({"events":[)" + std::string(elements) + "]}";
}

const ParseCase kCases[] = {
    // What makes a document.
    {"EmptyBody", "", kFails},
    {"WhiteSpaceOnly", " \t\r\n", kFails},
    {"TopLevelNull", "null", kNoEvents},
    {"NullWithWhiteSpace", " \n null \t", kNoEvents},
    {"EmptyObject", "{}", kNoEvents},
    {"EventsNull", R"({"events":null})", kNoEvents},
    {"EventsEmpty", R"({"events":[]})", kNoEvents},
    {"TopLevelArray", "[]", kFails},
    {"TopLevelString", R"("events")", kFails},
    {"TopLevelNumber", "1", kFails},
    {"TopLevelTrue", "true", kFails},
    {"TrailingCharacters", R"({"events":[]} x)", kFails},
    {"SecondValue", R"({"events":[]}{})", kFails},
    {"NulAfterValue", std::string("{}\0", 3), kFails},
    {"SyntaxError", R"({"events":[})", kFails},
    {"Truncated", R"({"events":[{"type":"a")", kFails},
    {"Comment", R"({/* c */"events":[]})", kFails},
    {"TrailingComma", R"({"events":[{"type":"a"},]})", kFails},
    {"InvalidUtf8", "{\"events\":[{\"type\":\"\xff\"}]}", kFails},
    {"UnpairedSurrogate", Events(R"({"type":"\ud800"})"), kFails},

    // The event list.
    {"NullBetweenEvents", Events(R"({"type":"a"},null,{"type":"b"})"),
     "type=a ts=0 reply= src=none msg=none | null | type=b ts=0 reply= src=none msg=none"},
    {"OnlyNulls", Events("null,null"), "null | null"},
    {"EmptyEventObject", Events("{}"), kBare},
    {"EventsObject", R"({"events":{}})", kFails},
    {"EventsString", R"({"events":"a"})", kFails},
    {"ElementNumber", Events(R"({"type":"a"},1)"), kFails},
    {"ElementArray", Events("[]"), kFails},
    {"ElementString", Events(R"("a")"), kFails},

    // The members of an event.
    {"OnlyType", Events(R"({"type":"follow"})"), "type=follow ts=0 reply= src=none msg=none"},
    {"FullEvent",
     Events(R"({"type":"message","timestamp":1462629479859,"replyToken":"r1",)"
            R"("source":{"type":"group","userId":"U1","groupId":"G1"},)"
            R"("message":{"id":"1","type":"text","text":"hi"}})"),
     R"(type=message ts=1462629479859 reply=r1 src=group/U1/G1 msg={"id":"1","type":"text","text":"hi"})"},
    {"SourceWithoutGroup", Events(R"({"source":{"type":"user","userId":"U1"}})"),
     "type= ts=0 reply= src=user/U1/ msg=none"},
    {"EmptySource", Events(R"({"source":{}})"), "type= ts=0 reply= src=// msg=none"},
    {"NullMembers",
     Events(R"({"type":null,"timestamp":null,"replyToken":null,"source":null,"message":null})"),
     kBare},
    {"NullSourceMembers", Events(R"({"source":{"type":null,"userId":null,"groupId":null}})"),
     "type= ts=0 reply= src=// msg=none"},
    {"EscapesResolved", Events(R"({"type":"a\"\\\n\u00e9\ud83d\ude00"})"),
     "type=a\"\\\n\xc3\xa9\xf0\x9f\x98\x80 ts=0 reply= src=none msg=none"},
    {"TypeNumber", Events(R"({"type":1})"), kFails},
    {"TypeObject", Events(R"({"type":{}})"), kFails},
    {"ReplyTokenBool", Events(R"({"replyToken":true})"), kFails},
    {"SourceString", Events(R"({"source":"user"})"), kFails},
    {"SourceArray", Events(R"({"source":[]})"), kFails},
    {"UserIdNumber", Events(R"({"source":{"userId":5}})"), kFails},
    {"GroupIdObject", Events(R"({"source":{"groupId":{}}})"), kFails},
    {"SourceTypeArray", Events(R"({"source":{"type":[]}})"), kFails},
    {"WrongKindInLaterEvent", Events(R"({"type":"a"},{"type":2})"), kFails},

    // Timestamps: integers of the signed 64-bit range, written without fraction or exponent.
    {"TimestampNegative", Events(R"({"timestamp":-5})"), "type= ts=-5 reply= src=none msg=none"},
    {"TimestampMinusZero", Events(R"({"timestamp":-0})"), kBare},
    {"TimestampMax", Events(R"({"timestamp":9223372036854775807})"),
     "type= ts=9223372036854775807 reply= src=none msg=none"},
    {"TimestampMin", Events(R"({"timestamp":-9223372036854775808})"),
     "type= ts=-9223372036854775808 reply= src=none msg=none"},
    {"TimestampFraction", Events(R"({"timestamp":1.0})"), kFails},
    {"TimestampExponent", Events(R"({"timestamp":1e3})"), kFails},
    {"TimestampCapitalExponent", Events(R"({"timestamp":1E3})"), kFails},
    {"TimestampZeroFraction", Events(R"({"timestamp":0.0})"), kFails},
    {"TimestampString", Events(R"({"timestamp":"1"})"), kFails},
    {"TimestampBool", Events(R"({"timestamp":true})"), kFails},
    {"TimestampAboveMax", Events(R"({"timestamp":9223372036854775808})"), kFails},
    {"TimestampBelowMin", Events(R"({"timestamp":-9223372036854775809})"), kFails},
    {"TimestampBeyondUint64", Events(R"({"timestamp":18446744073709551616})"), kFails},

    // The message, read whole.
    {"MessageNested",
     Events(R"({"message":{"a":{"b":[1,2.5,"x",null,true,{"c":[]}]},"n":-1,"e":{}}})"),
     R"(type= ts=0 reply= src=none msg={"a":{"b":[1,2.5E0,"x",null,true,{"c":[]}]},"n":-1,"e":{}})"},
    {"MessageEmpty", Events(R"({"message":{}})"), "type= ts=0 reply= src=none msg={}"},
    // Numbers at the edges of a double and of the integers. A zero stays a zero whatever its
    // exponent (the DOM reads 0e309 and beyond as NaN); a finite number past a double's range is
    // infinite, as the DOM reads it; an integer past 64 bits is a double.
    {"MessageNumberEdges",
     Events(R"({"message":{"a":0e322,"b":-0e400,"c":0e309,"d":0e308,"e":0e-400,"f":0.0e999,)"
            R"("g":-0,"h":-0.0,"i":1e400,"j":-1e309,"k":1e308,"l":1e-400,"m":4.9e-324}})"),
     R"(type= ts=0 reply= src=none msg={"a":0E0,"b":-0E0,"c":0E0,"d":0E0,"e":0E0,"f":0E0,)"
     R"("g":0,"h":-0E0,"i":Infinity,"j":-Infinity,"k":1E308,"l":0E0,"m":5E-324})"},
    {"MessageIntegersPast64Bits",
     Events(R"({"message":{"a":18446744073709551615,"b":18446744073709551616,)"
            R"("c":-9223372036854775809,"d":123456789012345678901234567890}})"),
     R"(type= ts=0 reply= src=none msg={"a":18446744073709551615,"b":1.8446744073709552E19,)"
     R"("c":-9.223372036854776E18,"d":1.2345678901234568E29})"},
    {"MessageExponentPastTheParser", Events(R"({"message":{"a":0e99999999999}})"), kFails},
    {"ZeroTimesHugePowerOutsideMessage", Events(R"({"x":0e999,"type":"a"})"),
     "type=a ts=0 reply= src=none msg=none"},
    {"MessageKeepsAnyMember", Events(R"({"message":{"events":1,"userId":2,"zz":null}})"),
     R"(type= ts=0 reply= src=none msg={"events":1,"userId":2,"zz":null})"},
    {"MessageString", Events(R"({"message":"hi"})"), kFails},
    {"MessageArray", Events(R"({"message":[]})"), kFails},
    {"MessageNumber", Events(R"({"message":1})"), kFails},

    // Members that no record declares are skipped, whatever they hold.
    {"UndeclaredEverywhere",
     R"({"x":[1,{"y":null}],"events":[{"mode":"active","deliveryContext":{"isRedelivery":false},)"
     R"("type":"a","source":{"type":"user","roomId":[],"userId":"U1"}}]})",
     "type=a ts=0 reply= src=user/U1/ msg=none"},
    {"KeysMatchWithCase", Events(R"({"Type":"a","TIMESTAMP":"x","replytoken":1,"Message":"m"})"),
     kBare},
    {"LastOfRepeatedMember", Events(R"({"type":"a","type":"b"})"),
     "type=b ts=0 reply= src=none msg=none"},

    // A repeated member counts with its last value alone: a wrong kind before it is no error,
    // a wrong kind after a good value is, at every level.
    {"RepeatedTypeReplacesWrongKind", Events(R"({"type":1,"type":"a"})"),
     "type=a ts=0 reply= src=none msg=none"},
    {"RepeatedTypeEndsWrong", Events(R"({"type":"a","type":1})"), kFails},
    {"RepeatedTimestampReplacesFraction", Events(R"({"timestamp":1.5,"timestamp":7})"),
     "type= ts=7 reply= src=none msg=none"},
    {"RepeatedTimestampEndsNull", Events(R"({"timestamp":7,"timestamp":null})"), kBare},
    {"RepeatedSourceReplacesBadSource", Events(R"({"source":{"userId":5},"source":null})"), kBare},
    {"RepeatedSourceEndsWrong", Events(R"({"source":{"userId":"U"},"source":[]})"), kFails},
    {"RepeatedSourceMember",
     Events(R"({"source":{"userId":[],"userId":"U","type":"a","type":null}})"),
     "type= ts=0 reply= src=/U/ msg=none"},
    {"RepeatedMessageReplacesString", Events(R"({"message":"x","message":{"a":1,"a":2}})"),
     R"(type= ts=0 reply= src=none msg={"a":2})"},
    {"RepeatedMessageEndsNull", Events(R"({"message":{"a":1},"message":null})"), kBare},
    {"RepeatedMessageEndsWrong", Events(R"({"message":{"a":1},"message":[]})"), kFails},
    {"RepeatedEventsReplaceBadList", R"({"events":[1,{"type":2}],"events":[{"type":"a"}]})",
     "type=a ts=0 reply= src=none msg=none"},
    {"RepeatedEventsEndNull", R"({"events":[{"type":"a"}],"events":null})", kNoEvents},
    {"RepeatedEventsEndWrong", R"({"events":[{"type":"a"}],"events":[{"type":2}]})", kFails},
    {"RepeatedEventsEndString", R"({"events":[],"events":"x"})", kFails},
    {"WrongKindInsideUndeclared", R"({"x":{"events":1,"type":2},"events":[{"y":{"type":3}}]})",
     kBare},

    // The body's destination and the events' ids, each read where it belongs alone.
    {"PlatformFormat",
     R"({"destination":"U0","events":[{"mode":"active","webhookEventId":"01H8","type":"a",)"
     R"("deliveryContext":{"isRedelivery":true}},null,{"webhookEventId":"01H9"}]})",
     "to=U0: type=a ts=0 reply= src=none msg=none id=01H8 | null | "
     "type= ts=0 reply= src=none msg=none id=01H9"},
    {"LenientNamesElsewhere",
     R"({"webhookEventId":"top","events":[{"destination":"d","source":{"webhookEventId":"s",)"
     R"("destination":"d"},"message":{"webhookEventId":"m"}}]})",
     R"(type= ts=0 reply= src=// msg={"webhookEventId":"m"})"},
    {"LenientNamesEscaped", R"({"d\u0065stination":"U0","events":[{"webhook\u0045ventId":"E"}]})",
     "to=U0: type= ts=0 reply= src=none msg=none id=E"},

    // Long escaped texts and names reach the reader in pieces.
    {"LongEscapedDestinationAndId",
     R"({"destination":")" + Repeat("\\u00e9", 3000) + R"(","events":[{"webhookEventId":")" +
         Repeat("\\n", 5000) + R"("}]})",
     "to=" + Repeat("\xc3\xa9", 3000) +
         ": type= ts=0 reply= src=none msg=none id=" + std::string(5000, '\n')},
    {"LongEscapedType", Events(R"({"type":")" + Repeat("\\u00e9", 3000) + R"("})"),
     "type=" + Repeat("\xc3\xa9", 3000) + " ts=0 reply= src=none msg=none"},
    {"LongEscapedUndeclaredName",
     Events(R"({")" + Repeat("\\u0074", 3000) + R"(":1,"t\u0079pe":"a"})"),
     "type=a ts=0 reply= src=none msg=none"},
    {"LongEscapedInMessage",
     Events(R"({"message":{")" + Repeat("\\u0061", 3000) + R"(":")" + Repeat("\\n", 5000) +
            R"("}})"),
     "type= ts=0 reply= src=none msg={\"" + Repeat("a", 3000) + "\":\"" + Repeat("\\n", 5000) +
         "\"}"},
    {"NestingBeyondLimit",
     Events(R"({"message":{"m":)" + std::string(10000, '[') + std::string(10000, ']') + "}})"),
     kFails},
};

class ParseWebhookBodyTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseWebhookBodyTest, ReadsTheBodyOrGivesNone) {
  const ParseCase& c = GetParam();
  std::optional<HookEvent> hook = ParseWebhookBody(c.body);
  // The reading through a whole DOM must agree, on every row.
  EXPECT_TRUE(webhooktree::SameReading(hook, webhooktree::ReadThroughTree(c.body)))
      << webhooktree::Describe(webhooktree::ReadThroughTree(c.body));
  if (!c.expected) {
    EXPECT_FALSE(hook.has_value()) << Describe(*hook);
    return;
  }
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(Describe(*hook), *c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseWebhookBodyTest, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A value of each kind, and the text it leaves in `destination` or `webhookEventId`: a string
// fills them, anything else empties them and fails nothing, and an object or array is passed over
// whole (what it holds would fail an event or make a message, were it read).
struct LenientValue {
  const char* json;
  const char* text;
};

const LenientValue kLenientValues[] = {
    {R"("U1")", "U1"},
    {R"("")", ""},
    {R"("\u0055\"")", "U\""},
    {"null", ""},
    {"7", ""},
    {"-1.5e3", ""},
    {"18446744073709551616", ""},
    {"true", ""},
    {"false", ""},
    {"{}", ""},
    {R"({"type":1,"message":"m","events":2,"source":[]})", ""},
    {"[]", ""},
    {R"([{"type":2},null,"]"])", ""},
};

// The body with `destination` given as `first` and then as `second` (none when null), and one
// event whose `webhookEventId` is given the same way, beside members that show the event whole.
std::string LenientBody(const char* first, const char* second) {
  const auto members = [&](std::string_view name) {
    std::string text = "\"" + std::string(name) + "\":" + first;
    if (second != nullptr) text += ",\"" + std::string(name) + "\":" + second;
    return text;
  };
  return "{" + members("destination") + R"(,"events":[{"type":"t",)" + members("webhookEventId") +
         R"(,"timestamp":5}]})";
}

TEST(ParseWebhookBody, LenientFieldsTakeStringsAlone) {
  for (const LenientValue& value : kLenientValues) {
    // Alone, after a string, and before one: the last member counts.
    const struct {
      std::string body;
      std::string expected;
    } layouts[] = {
        {LenientBody(value.json, nullptr), value.text},
        {LenientBody(R"("before")", value.json), value.text},
        {LenientBody(value.json, R"("after")"), "after"},
    };
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.body);
      const std::optional<HookEvent> hook = ParseWebhookBody(layout.body);
      ASSERT_TRUE(hook.has_value());
      EXPECT_TRUE(webhooktree::SameReading(hook, webhooktree::ReadThroughTree(layout.body)));
      EXPECT_EQ(std::string_view(hook->Destination), layout.expected);
      ASSERT_EQ(hook->Events.size(), 1u);
      EXPECT_EQ(std::string_view(hook->Events[0]->WebhookEventId), layout.expected);
      EXPECT_EQ(Describe(hook->Events[0].get()),
                "type=t ts=5 reply= src=none msg=none" +
                    (layout.expected.empty() ? "" : " id=" + layout.expected));
    }
  }
}

// A task holds its event by shared reference: dropping the record it came from, and the
// body it was read from, leaves the event whole.
TEST(ParseWebhookBody, EventOutlivesItsRecordAndBody) {
  auto body = std::make_unique<std::string>(
      Events(R"({"type":"t","source":{"userId":"U9"},"message":{"text":"keep"}})"));
  std::optional<HookEvent> hook = ParseWebhookBody(*body);
  ASSERT_TRUE(hook.has_value());
  ASSERT_EQ(hook->Events.size(), 1u);

  std::promise<void> dropped;
  std::promise<std::string> seen;
  utils::WorkerPool pool(1, 1);
  pool.Submit([event = hook->Events[0], dropped = dropped.get_future().share(), &seen] {
    if (dropped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
    seen.set_value(std::string(event->Type) + " " + std::string(event->Source->UserID) + " " +
                   boost::json::serialize(event->Message->at("text")));
  });
  hook.reset();
  body.reset();
  dropped.set_value();

  std::future<std::string> result = seen.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), R"(t U9 "keep")");
}

}  // namespace
}  // namespace lineobj
