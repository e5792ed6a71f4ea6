#include "web/recovery.hpp"

#include <execinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/dispatch.hpp"
#include "web/access_log.hpp"
#include "web/engine.hpp"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Access log, then recovery, as the service sets them, both writing into vectors.
class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    web::AccessLogOptions log;
    log.sink = [this](std::string_view line) { lines_.emplace_back(line); };
    engine_.Use(web::AccessLog(log));
    web::RecoveryOptions recovery;
    recovery.sink = [this](std::string_view report) { reports_.emplace_back(report); };
    engine_.Use(web::Recovery(recovery));
    engine_.GET("/boom", {[](web::Context&) { throw std::runtime_error("kaboom"); }});
    engine_.GET("/late", {[](web::Context& c) {
                            c.Data(201, "text/plain", "kept");
                            throw std::logic_error("after the answer");
                          },
                          [](web::Context&) { ADD_FAILURE() << "ran after a failure"; }});
    engine_.GET("/odd", {[](web::Context&) { throw 42; }});
    engine_.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", "fine"); }});
  }

  web::Engine engine_;
  std::vector<std::string> lines_;
  std::vector<std::string> reports_;
};

TEST_F(RecoveryTest, FailureAnswers500EmptyAndServingGoesOn) {
  web::Response failed = webtest::Dispatch(
      engine_, {.target = "/boom?q=1",
                .headers = {{"Authorization", "Bearer s3cret"}, {"X-Trace", "abc"}},
                .body = "the body"});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], AllOf(HasSubstr("recovered"), HasSubstr("GET /boom?q=1 HTTP/1.1\r\n"),
                                 HasSubstr("Authorization: *\r\n"), HasSubstr("X-Trace: abc\r\n"),
                                 HasSubstr("std::runtime_error: kaboom"), Not(HasSubstr("s3cret")),
                                 Not(HasSubstr("the body"))));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("| 500 |"));

  web::Response next = webtest::Dispatch(engine_, {.target = "/"});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

TEST_F(RecoveryTest, AnAnswerWrittenBeforeTheFailureStands) {
  web::Response response = webtest::Dispatch(engine_, {.target = "/late"});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "kept");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], HasSubstr("std::logic_error: after the answer"));
  EXPECT_THAT(lines_.at(0), HasSubstr("| 201 |"));
}

TEST_F(RecoveryTest, CatchesWhatIsNoStandardException) {
  web::Response response = webtest::Dispatch(engine_, {.target = "/odd"});
  EXPECT_EQ(response.status, 500);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], HasSubstr("int: "));
}

// The call stack of a report: its lines that begin with a tab.
std::vector<std::string> StackOf(std::string_view report) {
  std::vector<std::string> lines;
  while (!report.empty()) {
    const std::size_t end = std::min(report.find('\n'), report.size());
    if (report.starts_with('\t')) lines.emplace_back(report.substr(0, end));
    report.remove_prefix(std::min(end + 1, report.size()));
  }
  return lines;
}

// How many lines `a` and `b` share at their ends.
std::size_t SharedEnd(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

TEST_F(RecoveryTest, TheCallStackNamesTheFramesWhereTheFailureWasCaught) {
  // A handler that names the frames it runs in, as backtrace_symbols does: from the recovery
  // middleware's caller outward they are the outer frames of the report's call stack as well.
  std::vector<std::string> handler_stack;
  engine_.GET("/named", {[&handler_stack](web::Context&) {
                void* frames[64];
                const int count = backtrace(frames, 64);
                const std::unique_ptr<char*, decltype(&std::free)> names(
                    backtrace_symbols(frames, count), &std::free);
                handler_stack.clear();
                for (int i = 0; i < count; ++i)
                  handler_stack.push_back("\t" + std::string(names.get()[i]));
                throw std::runtime_error("named");
              }});
  // Named anew, then from the names looked up before, then a failure that the middleware
  // catches elsewhere, whose stack shares all but a frame with them: from one call site, so
  // that the outer frames are alike.
  for (const char* target : {"/named", "/named", "/odd"})
    webtest::Dispatch(engine_, {.target = target});
  ASSERT_EQ(reports_.size(), 3u);
  // The frames inside the middleware differ: the handler runs below its call of the chain,
  // the report below its catch (std::function's layers and the chain's: fewer as the build
  // inlines more). Outside are the test's and the test runner's.
  constexpr std::size_t kInside = 10;
  ASSERT_GT(handler_stack.size(), 2 * kInside);
  const std::vector<std::string> first = StackOf(reports_[0]);
  EXPECT_GE(SharedEnd(first, handler_stack) + kInside, handler_stack.size()) << reports_[0];
  EXPECT_EQ(StackOf(reports_[1]), first);
  EXPECT_NE(StackOf(reports_[2]), first);
  EXPECT_GE(SharedEnd(StackOf(reports_[2]), first) + kInside, first.size()) << reports_[2];
  for (const std::string& report : reports_) {
    EXPECT_THAT(StackOf(report), Not(Contains("\t?"))) << "a frame without a name";
  }
}

}  // namespace
