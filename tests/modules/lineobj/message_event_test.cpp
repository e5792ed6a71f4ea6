/*
 * Checks what MessageEvent prints to standard output for an event, judged by its type alone. The
 * type "message" prints nothing, and neither does a null event; other types give one diagnostic
 * quoting the type. The last test calls it from pool threads to see that diagnostics do not mix.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modules/lineobj/lineobj.hpp"
#include "support/stdout_capture.hpp"
#include "utils/worker_pool.hpp"

namespace lineobj {
namespace {

// Fills the event while it is still mutable; the return converts the pointer to one to const.
std::shared_ptr<const EventObject> EventOfType(std::string type) {
  auto event = std::make_shared<EventObject>();
  event->Type = std::move(type);
  return event;
}

struct TypeCase {
  const char* name;
  const char* type;
  const char* output;  // exactly what reaches standard output
};

// The match is exact, so a capital letter or a leading space already counts as another type. The
// percent case shows that the type is printed as data, not read as a format.
const TypeCase kTypeCases[] = {
    {"Message", "message", ""},
    {"OtherType", "abc", "line webhook type not match (abc)"},
    {"NoType", "", "line webhook type not match ()"},
    {"CapitalM", "Message", "line webhook type not match (Message)"},
    {"PaddedMessage", " message", "line webhook type not match ( message)"},
    {"TypeWithPercent", "%v\"x\"", "line webhook type not match (%v\"x\")"},
};

class MessageEventTest : public testing::TestWithParam<TypeCase> {};

TEST_P(MessageEventTest, ReportsEveryTypeButMessage) {
  // Has to exist before the call, or the output would not be captured.
  testing_support::StdoutCapture out;
  MessageEvent(EventOfType(GetParam().type));
  EXPECT_EQ(out.Text(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Types, MessageEventTest, testing::ValuesIn(kTypeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MessageEvent, NullEventReportsNothing) {
  testing_support::StdoutCapture out;
  MessageEvent(nullptr);
  EXPECT_EQ(out.Text(), "");
}

// Concurrent diagnostics each go out whole and run together on one line, in either order.
TEST(MessageEvent, ConcurrentDiagnosticsStayWhole) {
  const std::string first = "line webhook type not match (a)";
  const std::string second = "line webhook type not match (b)";
  testing_support::StdoutCapture out;
  utils::WorkerPool pool(2, 2);
  for (const char* type : {"a", "b"}) pool.Submit([type] { MessageEvent(EventOfType(type)); });
  // The tasks finish on other threads, so wait for the combined length, 31 + 31 = 62 characters,
  // before comparing. No newline is counted, as the diagnostic ends with the bracket.
  std::string text = out.WaitForSize(first.size() + second.size());
  EXPECT_TRUE(text == first + second || text == second + first) << text;
}

}  // namespace
}  // namespace lineobj
