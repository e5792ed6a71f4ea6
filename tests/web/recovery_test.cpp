#include "web/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/dispatch.hpp"
#include "web/access_log.hpp"
#include "web/engine.hpp"

namespace {

using ::testing::AllOf;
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

}  // namespace
