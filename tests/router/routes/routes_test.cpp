/*
 * Checks the service's route table and default middleware, once over a real socket and otherwise
 * by dispatching requests straight into the engine. Each test builds its own engine through one
 * helper and compares the answer with what the access log wrote to stdout. Output capture has to
 * start before the request is made, or the log line would escape it.
 */
#include "router/routes/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/background_server.hpp"
#include "support/dispatch.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_client.hpp"
#include "web/io_thread.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The executor is static because the routes are given a reference to it: it outlives each engine
// and is shared by them. The engine is new on each call, so a route that one test adds is not seen
// by another.
std::unique_ptr<web::Engine> ServiceEngine() {
  static web::IoThreadExecutor events;
  auto engine = routes::NewEngine();
  routes::SetRoutes(*engine, events);
  return engine;
}

TEST(Routes, LivenessAnswersHelloOverTheWire) {
  auto engine = ServiceEngine();
  web::ServerSettings settings;
  settings.threads = 2;
  auto server = support::BackgroundServer::Start(*engine, settings);
  ASSERT_TRUE(server.ok()) << server.error().text;

  webtest::RawConnection client((*server)->Port());
  testing_support::StdoutCapture out;
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = client.ReceiveAnswer();
  // The I/O thread writes the line once it has run the work that was ready: at once here.
  std::string log = out.WaitForText("\n");
  EXPECT_EQ(webtest::MaskDate(answer),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Date: DATE\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "Hello");
  EXPECT_THAT(log, HasSubstr(" | 200 | "));
  EXPECT_THAT(log, HasSubstr(" |       127.0.0.1 | GET      /\n"));
}

TEST(Routes, TableAndDefaultMiddleware) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    bool logged;
  };
  // Only GET is routed on "/": HEAD does not fall back to it and gets the 404. "//" is answered
  // with a redirect and leaves no log line, unlike the 404s.
  const Case cases[] = {
      {"GET", "/", 200, "Hello", true},
      {"HEAD", "/", 404, "404 page not found", true},
      {"POST", "/", 404, "404 page not found", true},
      {"GET", "//", 301, "", false},
  };
  auto engine = ServiceEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    CaptureStdout();
    web::Response response = webtest::Dispatch(*engine, {.method = c.method, .target = c.target});
    std::string log = GetCapturedStdout();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr("| " + std::to_string(c.status) + " |"));
    } else {
      EXPECT_EQ(log, "");
    }
  }
  web::Response hello = webtest::Dispatch(*engine, {});
  EXPECT_EQ(webtest::HeaderOf(hello, "Content-Type"), "text/plain; charset=utf-8");
}

TEST(Routes, RecoveryRunsInsideTheAccessLog) {
  auto engine = ServiceEngine();
  // Added after SetRoutes, the route still runs under the middleware installed there. The 500 in
  // the log line shows that the exception had become an answer before the log read the status.
  engine->GET("/boom", {[](web::Context&) { throw std::runtime_error("kaboom"); }});
  CaptureStdout();
  CaptureStderr();
  web::Response response = webtest::Dispatch(*engine, {.target = "/boom"});
  std::string log = GetCapturedStdout();
  std::string report = GetCapturedStderr();
  EXPECT_EQ(response.status, 500);
  EXPECT_THAT(log, HasSubstr("| 500 |"));
  EXPECT_THAT(report, HasSubstr("kaboom"));
}

}  // namespace
