#include "web/engine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/dispatch.hpp"

namespace {

using webtest::Dispatch;
using webtest::HeaderOf;
using webtest::TestRequest;

web::Handler Answer(std::string body) {
  return [body](web::Context& c) { c.Data(200, "text/plain", body); };
}

// An engine shaped like the service's: a global middleware that records what it saw, GET "/",
// POST "/line" and POST "/line/".
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    engine_.Use([this](web::Context& c) {
      status_on_entry_.push_back(c.Status());
      c.Next();
    });
    engine_.GET("/", {Answer("root")});
    engine_.POST("/line", {Answer("line")});
    engine_.POST("/line/", {Answer("line/")});
  }

  web::Engine engine_;
  std::vector<int> status_on_entry_;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* location;  // "(none)" unless a redirect
  bool middleware_ran;
};

TEST_F(RouterTest, MatchesMethodAndDecodedPathRedirectsOrAnswersNotFound) {
  const RouteCase cases[] = {
      {"GET", "/", 200, "root", "(none)", true},
      {"GET", "/?x=1", 200, "root", "(none)", true},
      {"POST", "/line?x=1", 200, "line", "(none)", true},
      {"POST", "/line/", 200, "line/", "(none)", true},
      {"POST", "/%6Cine", 200, "line", "(none)", true},
      {"POST", "http://example.com/line?x=1", 200, "line", "(none)", true},
      // Only GET is registered on "/", only POST on "/line": no 405, the not-found answer.
      {"HEAD", "/", 404, "404 page not found", "(none)", true},
      {"POST", "/", 404, "404 page not found", "(none)", true},
      {"GET", "/line", 404, "404 page not found", "(none)", true},
      {"PUT", "/line", 404, "404 page not found", "(none)", true},
      {"GET", "/LINE", 404, "404 page not found", "(none)", true},
      {"GET", "/missing/", 404, "404 page not found", "(none)", true},
      // One trailing slash too many: redirect, keeping the raw query, running nothing.
      {"GET", "//", 301, "", "/", false},
      {"GET", "//?a=b&c", 301, "", "/?a=b&c", false},
      {"POST", "/line//", 307, "", "/line/", false},
      {"POST", "/line%2F%2F?x=1", 307, "", "/line/?x=1", false},
      // Two slashes too many is not one.
      {"POST", "/line///", 404, "404 page not found", "(none)", true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    status_on_entry_.clear();
    web::Response response = Dispatch(engine_, TestRequest{.method = c.method, .target = c.target});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(HeaderOf(response, "Location"), c.location);
    EXPECT_EQ(status_on_entry_.size(), c.middleware_ran ? 1u : 0u);
  }
}

TEST_F(RouterTest, NotFoundRunsTheMiddlewareWithTheStatusPresetTo404) {
  web::Response response = Dispatch(engine_, TestRequest{.target = "/nowhere"});
  EXPECT_EQ(status_on_entry_, std::vector<int>{404});
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/plain");
}

TEST(Engine, AMiddlewareAnswerToAnUnmatchedRequestStands) {
  web::Engine engine;
  engine.Use([](web::Context& c) { c.Data(401, "text/plain", "no"); });
  web::Response response = Dispatch(engine, TestRequest{.target = "/nowhere"});
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "no");
}

TEST(Engine, ChainRunsAsAnOnionWithFallThroughAndAbort) {
  std::vector<std::string> events;
  auto record = [&events](std::string name) {
    return [&events, name](web::Context&) { events.push_back(name); };
  };
  web::Engine engine;
  engine.Use([&events](web::Context& c) {
    events.push_back("outer in");
    c.Next();
    events.push_back("outer out");
  });
  engine.GET("/fall", {record("a"), record("b")});
  engine.GET("/abort", {[&events](web::Context& c) {
                          events.push_back("guard");
                          c.AbortWithStatus(403);
                          events.push_back("guard goes on");
                        },
                        record("never")});
  // A middleware registered after the routes still wraps them.
  engine.Use([&events](web::Context& c) {
    events.push_back("inner");
    c.Next();
  });

  web::Response fall = Dispatch(engine, TestRequest{.target = "/fall"});
  EXPECT_EQ(events, (std::vector<std::string>{"outer in", "inner", "a", "b", "outer out"}));
  // Nothing written: the status so far and an empty body.
  EXPECT_EQ(fall.status, 200);
  EXPECT_FALSE(fall.written);
  EXPECT_EQ(fall.body, "");

  events.clear();
  web::Response aborted = Dispatch(engine, TestRequest{.target = "/abort"});
  EXPECT_EQ(events,
            (std::vector<std::string>{"outer in", "inner", "guard", "guard goes on", "outer out"}));
  EXPECT_EQ(aborted.status, 403);
  EXPECT_EQ(aborted.body, "");
}

TEST(Engine, StatusSetWithoutAnAnswerIsKept) {
  web::Engine engine;
  engine.GET("/", {[](web::Context& c) { c.SetStatus(202); }});
  web::Response response = Dispatch(engine, TestRequest{});
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "");
}

TEST(Engine, RefusesBadRegistrations) {
  web::Engine engine;
  engine.GET("/", {});
  EXPECT_THROW(engine.GET("/", {}), std::invalid_argument);
  EXPECT_THROW(engine.GET("relative", {}), std::invalid_argument);
  EXPECT_NO_THROW(engine.POST("/", {}));
}

TEST(ClientIP, ForwardingHeadersFirstThenThePeer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string expected;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}, {"X-Real-Ip", "10.0.0.9"}},
       "192.0.2.1",
       "10.0.0.1"},
      {{{"x-forwarded-for", "10.0.0.1"}}, "192.0.2.1", "10.0.0.1"},
      {{{"X-Forwarded-For", " , 10.0.0.2"}, {"X-Real-Ip", " 10.0.0.3 "}}, "192.0.2.1", "10.0.0.3"},
      {{{"X-Real-Ip", "  "}}, "192.0.2.1", "192.0.2.1"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string seen;
    web::Engine engine;
    engine.GET("/", {[&seen](web::Context& ctx) { seen = ctx.ClientIP(); }});
    Dispatch(engine, TestRequest{.headers = c.headers, .remote_ip = c.remote});
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(Target, DecodesThePathAndKeepsTheRawQuery) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/a%20b/%41?q=%20&r", true, "/a b/A", "q=%20&r"},
      {"/?", true, "/", ""},
      {"/a+b", true, "/a+b", ""},
      {"http://host:80", true, "/", ""},
      {"https://host/x/y?z", true, "/x/y", "z"},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/%", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    web::Request request;
    ASSERT_EQ(web::SetTarget(request, c.target), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.raw_query, c.query);
  }
}

}  // namespace
