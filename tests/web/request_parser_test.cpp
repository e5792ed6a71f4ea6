#include "web/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

std::vector<web::Header> Headers(std::vector<std::pair<const char*, const char*>> fields) {
  std::vector<web::Header> headers;
  for (auto [name, value] : fields) headers.push_back({name, value});
  return headers;
}

TEST(CheckFraming, RefusesWhatSmugglingUses) {
  using F = web::FramingFault;
  struct Case {
    unsigned version;
    std::vector<std::pair<const char*, const char*>> fields;
    F fault;
  };
  const Case cases[] = {
      {11, {{"Transfer-Encoding", "chunked"}}, F::kNone},
      {11, {{"transfer-encoding", "Chunked"}}, F::kNone},
      {11, {{"Content-Length", "5"}, {"Content-Length", "5"}}, F::kNone},
      {11, {{"Content-Length", "5, 5"}}, F::kNone},
      {10, {{"Content-Length", "5"}}, F::kNone},
      {11, {{"Transfer-Encoding", "gzip"}}, F::kTransferEncodingNotChunked},
      {11, {{"Transfer-Encoding", "gzip, chunked"}}, F::kTransferEncodingNotChunked},
      {11,
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       F::kTransferEncodingNotChunked},
      {11,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       F::kTransferEncodingWithLength},
      {11,
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       F::kTransferEncodingWithLength},
      {10, {{"Transfer-Encoding", "chunked"}}, F::kTransferEncodingOnHttp10},
      {11, {{"Content-Length", "5"}, {"Content-Length", "6"}}, F::kContentLengthsDiffer},
      {11, {{"Content-Length", "5, 6"}}, F::kContentLengthsDiffer},
      {11, {{"Content-Length", "5,"}}, F::kContentLengthInvalid},
      {11, {{"Content-Length", "-1"}}, F::kContentLengthInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields.front().first) + ": " + c.fields.front().second);
    EXPECT_EQ(web::CheckFraming(c.version, Headers(c.fields)), c.fault);
  }
}

TEST(HasObsFold, FindsContinuationLines) {
  EXPECT_FALSE(web::HasObsFold("GET / HTTP/1.1\r\nA: b c\r\n\r\n"));
  EXPECT_TRUE(web::HasObsFold("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"));
  EXPECT_TRUE(web::HasObsFold("GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n"));
}

struct Parsed {
  boost::system::error_code ec;
  std::string method, target, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;
};

// Parses `message` delivered in two pieces split at `split`, as a session would feed it.
Parsed ParseSplit(std::string_view message, std::size_t split) {
  web::RequestStore store;
  web::RequestParser parser(store, 64 * 1024, 1024);
  std::string buffered;
  Parsed parsed;
  for (std::string_view piece : {message.substr(0, split), message.substr(split)}) {
    buffered += piece;
    while (!buffered.empty() && !parser.Done()) {
      boost::system::error_code ec;
      std::size_t used = parser.Put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        parsed.ec = ec;
        return parsed;
      }
    }
  }
  if (!parser.Done()) parsed.ec = http::error::need_more;
  const web::Request& request = store.request;
  parsed = {
      {}, std::string(request.method), std::string(request.target), request.path, request.body,
      {}, parser.KeepAlive()};
  for (const web::Header& h : request.headers) parsed.headers.emplace_back(h.name, h.value);
  return parsed;
}

TEST(RequestParser, SameRequestWhereverTheBytesSplit) {
  const std::string messages[] = {
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n",
      // A body line that starts with a blank is no folded field.
      "POST /line HTTP/1.1\r\nContent-Length: 12\r\n\r\nhello\n world",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    Parsed whole = ParseSplit(message, message.size());
    ASSERT_FALSE(whole.ec) << whole.ec.message();
    for (std::size_t split = 0; split < message.size(); ++split) {
      Parsed piecewise = ParseSplit(message, split);
      ASSERT_FALSE(piecewise.ec) << "split at " << split << ": " << piecewise.ec.message();
      EXPECT_EQ(piecewise.method, whole.method);
      EXPECT_EQ(piecewise.target, whole.target);
      EXPECT_EQ(piecewise.headers, whole.headers);
      EXPECT_EQ(piecewise.body, whole.body);
    }
  }
  Parsed chunked = ParseSplit(messages[2], 7);
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(chunked.headers.size(), 1u) << "trailer fields are dropped, not added to the head";
  Parsed first = ParseSplit(messages[0], 3);
  EXPECT_EQ(first.path, "/a b");
  EXPECT_EQ(first.headers.size(), 3u);
  EXPECT_TRUE(first.keep_alive);
  EXPECT_FALSE(ParseSplit(messages[3], 3).keep_alive);
}

TEST(RequestParser, ErrorsMapToTheEngineAnswers) {
  struct Case {
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    Parsed parsed = ParseSplit(c.message, c.message.size());
    ASSERT_TRUE(parsed.ec);
    EXPECT_EQ(web::StatusForParseError(parsed.ec), c.status) << parsed.ec.message();
  }
}

// A head that arrives in pieces is taken field by field; its limit and the fold check must
// still see it whole.
TEST(RequestParser, HeadRefusalsHoldWhereverTheBytesSplit) {
  std::string many_fields = "GET / HTTP/1.1\r\n";
  while (many_fields.size() <= 64 * 1024) many_fields += "X-Field: 0123456789\r\n";
  many_fields += "\r\n";
  for (std::size_t split : {std::size_t{20}, std::size_t{1000}, std::size_t{40000}}) {
    Parsed parsed = ParseSplit(many_fields, split);
    EXPECT_EQ(web::StatusForParseError(parsed.ec), 431) << "split at " << split;
  }
  const std::string folded = "GET / HTTP/1.1\r\nA: b\r\n c\r\nD: e\r\n\r\n";
  for (std::size_t split = 0; split < folded.size(); ++split) {
    Parsed parsed = ParseSplit(folded, split);
    ASSERT_TRUE(parsed.ec) << "split at " << split;
    EXPECT_EQ(web::StatusForParseError(parsed.ec), 400) << "split at " << split;
  }
}

}  // namespace
