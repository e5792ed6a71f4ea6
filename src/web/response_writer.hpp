#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

/// The value of the Date header, formatted at most once per second: each connection's thread
/// keeps one and asks it for every answer.
class HttpDate {
 public:
  /// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
  std::string_view Now();
  /// `when` as an IMF-fixdate.
  static std::string Format(std::time_t when);

 private:
  std::time_t second_ = -1;
  std::string text_;
};

/// How an answer goes on the wire.
struct AnswerFraming {
  bool head_only = false;   // a HEAD request: the headers tell the body's length, no body follows
  bool close = false;       // the connection closes after the answer: "Connection: close"
  bool keep_alive = false;  // an HTTP/1.0 connection stays open: "Connection: keep-alive"
};

/// Replaces `out` with the bytes of `response`: status line, the handlers' headers (without any
/// Date, Content-Length or Connection of theirs), Date, Content-Length, Connection when needed,
/// the blank line and the body. A status outside 100..999 goes out as 500.
void WriteAnswer(const Response& response, const AnswerFraming& framing, std::string_view date,
                 std::string& out);

/// Replaces `out` with the engine's own answer to a refused request: `status`, a short
/// text/plain body and "Connection: close".
void WriteRefusal(int status, std::string_view date, std::string& out);

/// The bytes that let a client send the body it announced with "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace web
