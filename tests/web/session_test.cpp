// The session over an in-memory stream: the real connection code, no sockets.

#include "web/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/memory_session.hpp"
#include "support/test_client.hpp"
#include "web/engine.hpp"

namespace {

struct Conversation {
  std::string output;  // what the session wrote, its Date values masked
  bool ended = false;  // whether the session let go of everything (else the wait ran out)
};

// Feeds `input` to a session, `read_size` bytes per read, and returns what it wrote until the
// connection ended.
Conversation Converse(const web::Engine& engine, std::string_view input, std::size_t read_size) {
  webtest::InMemoryRun run = webtest::RunSessionInMemory(engine, web::ServerSettings{}, input,
                                                         read_size, std::chrono::seconds(10));
  return {webtest::MaskDate(run.output), run.ended};
}

TEST(Session, ServesAPipelineOverAnInMemoryStreamInAnyReadSize) {
  web::Engine engine;
  engine.GET("/", {[](web::Context& c) { c.Data(200, "text/plain", c.ClientIP()); }});
  engine.POST("/echo", {[](web::Context& c) { c.Data(200, "text/plain", *c.ReadBody()); }});
  const std::string input =
      "GET / HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /%zz HTTP/1.1\r\n\r\n"
      "GET / HTTP/1.1\r\n\r\n";  // after the refusal: never read
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 12\r\n\r\n"
      "198.51.100.7"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: DATE\r\nContent-Length: 2\r\n\r\nhi"
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
  for (std::size_t read_size : {1, 7, 4096}) {
    Conversation conversation = Converse(engine, input, read_size);
    EXPECT_EQ(conversation.output, expected) << "read size " << read_size;
    EXPECT_TRUE(conversation.ended);
  }
}

TEST(Session, AFailureWithoutRecoveryEndsOnlyThatConnection) {
  web::Engine engine;
  engine.GET("/throw", {[](web::Context&) { throw std::runtime_error("unhandled"); }});
  Conversation conversation =
      Converse(engine, "GET /throw HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\n", 4096);
  EXPECT_EQ(conversation.output, "");
  EXPECT_TRUE(conversation.ended);
}

}  // namespace
