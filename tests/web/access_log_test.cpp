#include "web/access_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "support/dispatch.hpp"
#include "web/engine.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDuration, WritesGoDurationText) {
  struct Case {
    nanoseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {850us, "850\u00b5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {2500ms, "2.5s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::FormatDuration(c.duration), c.text) << c.duration.count() << "ns";
  }
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2019/01/06 - 15:04:05 UTC
  static std::chrono::system_clock::time_point Finished() {
    return std::chrono::system_clock::from_time_t(1546787045);
  }
};

TEST_F(AccessLogTest, LineLayout) {
  struct Case {
    web::AccessLogEntry entry;
    bool colour;
    std::string line;
  };
  const Case cases[] = {
      {{Finished(), 200, 1234567ns, "127.0.0.1", "GET", "/line", "x=1"},
       false,
       "[CARDBOT] 2019/01/06 - 15:04:05 | 200 |    1.234567ms |       127.0.0.1 | GET      "
       "/line?x=1\n"},
      {{Finished(), 404, 850us, "", "OPTIONS", "/", ""},
       false,
       "[CARDBOT] 2019/01/06 - 15:04:05 | 404 |         850\u00b5s |                 | OPTIONS  "
       "/\n"},
      // Wider values push the columns on rather than being cut.
      {{Finished(), 500, 2h, "2001:db8::1234:5678:9abc", "PROPFIND", "/a", ""},
       false,
       "[CARDBOT] 2019/01/06 - 15:04:05 | 500 |        2h0m0s | 2001:db8::1234:5678:9abc | "
       "PROPFIND  /a\n"},
      // A decoded path cannot break the line.
      {{Finished(), 200, 1ns, "10.0.0.1", "GET", "/a\nb\x7f", ""},
       false,
       "[CARDBOT] 2019/01/06 - 15:04:05 | 200 |           1ns |        10.0.0.1 | GET      "
       "/a%0Ab%7F\n"},
      {{Finished(), 200, 1ns, "10.0.0.1", "GET", "/", ""},
       true,
       "[CARDBOT] 2019/01/06 - 15:04:05 |\033[97;42m 200 \033[0m|           1ns |        10.0.0.1 "
       "|\033[97;44m GET     \033[0m /\n"},
      {{Finished(), 302, 1ns, "10.0.0.1", "BREW", "/", ""},
       true,
       "[CARDBOT] 2019/01/06 - 15:04:05 |\033[90;47m 302 \033[0m|           1ns |        10.0.0.1 "
       "| BREW     /\n"},
      // A status a handler set outside the codes keeps its column, as "%3d" writes it.
      {{Finished(), 42, 1ns, "10.0.0.1", "GET", "/", ""},
       false,
       "[CARDBOT] 2019/01/06 - 15:04:05 |  42 |           1ns |        10.0.0.1 | GET      /\n"},
  };
  // The line into a buffer that a longer one left behind, as an I/O thread formats them.
  std::string kept(300, '#');
  for (const Case& c : cases) {
    EXPECT_EQ(web::FormatAccessLine(c.entry, c.colour), c.line);
    web::FormatAccessLine(c.entry, c.colour, kept);
    EXPECT_EQ(kept, c.line);
  }
}

TEST_F(AccessLogTest, MiddlewareWritesOneLineAfterTheChainFinishes) {
  std::vector<std::string> lines;
  auto tick = std::chrono::steady_clock::time_point();
  web::AccessLogOptions options;
  options.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  options.wall_clock = [] { return Finished(); };
  // Each reading of the clock is 1.5 ms after the one before.
  options.monotonic_clock = [&tick] { return tick += 1500us; };
  web::Engine engine;
  engine.Use(web::AccessLog(options));
  engine.POST("/line", {[&lines](web::Context& c) {
                EXPECT_TRUE(lines.empty()) << "written before the handler finished";
                c.Data(201, "text/plain", "ok");
              }});
  engine.GET("/", {});

  webtest::Dispatch(engine, {.method = "POST",
                             .target = "/line?x=1",
                             .headers = {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}});
  webtest::Dispatch(engine, {.target = "/nowhere"});
  webtest::Dispatch(engine, {.target = "//"});  // redirected: no line

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[CARDBOT] 2019/01/06 - 15:04:05 | 201 |         1.5ms |     203.0.113.7 | "
                       "POST     /line?x=1\n",
                       "[CARDBOT] 2019/01/06 - 15:04:05 | 404 |         1.5ms |       192.0.2.1 | "
                       "GET      /nowhere\n"}));
}

}  // namespace
