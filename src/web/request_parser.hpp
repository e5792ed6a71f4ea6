#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace web {

/// Storage that a connection keeps across its requests, so that parsing one allocates little.
/// The parser copies the request line and the fields into `head`; `request` views them.
struct RequestStore {
  Request request;
  std::string head;
  struct FieldSpan {
    std::uint32_t name, name_size, value, value_size;
  };
  std::vector<FieldSpan> fields;
  std::uint32_t method = 0, method_size = 0, target = 0, target_size = 0;
};

/// Why the framing of a request head is refused; kNone when it is sound.
enum class FramingFault {
  kNone,
  kTransferEncodingNotChunked,  // any coding but exactly one "chunked"
  kTransferEncodingWithLength,  // Transfer-Encoding and Content-Length together
  kTransferEncodingOnHttp10,    // Transfer-Encoding on an HTTP/1.0 request
  kContentLengthsDiffer,        // repeated or listed Content-Length values that disagree
  kContentLengthInvalid,        // a Content-Length that is not a decimal number
};

/// Checks the framing headers of a request head (`version` 10 or 11), which request smuggling
/// exploits when two parsers read them differently.
FramingFault CheckFraming(unsigned version, const std::vector<Header>& headers);

/// Whether the head bytes `head` (request line, fields, final CRLF) fold a field over lines.
bool HasObsFold(std::string_view head);

/// The status of the engine's own answer to a failed parse: 431 for a head over its limit, 413
/// for a body over its limit, 400 for anything else.
int StatusForParseError(const boost::system::error_code& ec);

/// A fresh parser for one request, with explicit head and body limits, that fills a
/// RequestStore. On top of Beast's checks it refuses unsound framing (CheckFraming) and folded
/// fields, both as `error::bad_field`-class errors (400), once the head is complete.
class RequestParser : private boost::beast::http::basic_parser<true> {
 public:
  /// A parser that fills `store` and refuses a head above `header_limit` bytes (431) and a body
  /// above `body_limit` bytes (413).
  RequestParser(RequestStore& store, std::size_t header_limit, std::size_t body_limit);

  /// Feeds `bytes`; returns how many were used. `ec` is http::error::need_more when more bytes
  /// are needed, another error when the request must be refused.
  std::size_t Put(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  /// Whether the request line and every field have been read.
  bool HeadDone() const { return is_header_done(); }
  /// Whether the whole request, body included, has been read.
  bool Done() const { return is_done(); }
  /// Whether the connection may carry another request (after the head is done).
  bool KeepAlive() const { return keep_alive(); }
  /// Whether the client waits for "100 Continue" before it sends a body that is still to come.
  bool WantsContinue() const { return wants_continue_ && !is_done(); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::system::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::uint32_t Keep(std::string_view text);

  RequestStore& store_;
  std::size_t header_limit_;
  std::size_t body_limit_;
  std::size_t head_size_ = 0;     // head bytes taken so far
  bool head_ends_in_lf_ = false;  // whether the last head byte taken so far is a line feed
  bool wants_continue_ = false;
};

}  // namespace web
