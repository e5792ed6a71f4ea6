#include "web/response_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WriteAnswer, FramesTheAnswerItself) {
  struct Case {
    const char* name;
    web::Response response;
    web::AnswerFraming framing;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain",
       {200, {{"Content-Type", "text/plain"}}, "Hello", true},
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 5\r\n\r\nHello"},
      {"handlers' framing headers give way to the engine's",
       {200,
        {{"content-length", "99"}, {"Connection", "upgrade"}, {"Date", "x"}, {"X", "y"}},
        "ab",
        true},
       {.close = true},
       "HTTP/1.1 200 OK\r\nX: y\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"},
      {"HEAD tells the length, sends no body",
       {404, {}, "404 page not found", true},
       {.head_only = true},
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 18\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       {202, {}, "", false},
       {.keep_alive = true},
       "HTTP/1.1 202 Accepted\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"no body, no length", {204, {}, "", true}, {}, "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"unknown code, empty reason",
       {299, {}, "", true},
       {},
       "HTTP/1.1 299 \r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"impossible code",
       {42, {}, "", true},
       {},
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    web::WriteAnswer(c.response, c.framing, "D", out);
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(WriteRefusal, ShortPlainTextAndClose) {
  std::string out;
  web::WriteRefusal(431, "D", out);
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 35\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(web::HttpDate::Format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::HttpDate::Format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
