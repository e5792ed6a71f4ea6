#include "web/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "utils/text.hpp"
#include "web/headers.hpp"
#include "web/target.hpp"

namespace web {
namespace http = boost::beast::http;

namespace {

// Calls `each` with every comma-separated element of `list`, trimmed; stops when it returns false.
template <class Each>
bool ForEachListElement(std::string_view list, Each each) {
  while (true) {
    std::size_t comma = list.find(',');
    if (!each(Trim(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// Every Content-Length value, repeated or listed, must be the same decimal number.
FramingFault CheckContentLengths(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> first;
  FramingFault fault = FramingFault::kNone;
  for (const Header& header : headers) {
    if (!EqualsIgnoreCase(header.name, "Content-Length")) continue;
    ForEachListElement(header.value, [&](std::string_view element) {
      std::optional<std::uint64_t> value = utils::ParseNumber<std::uint64_t>(element);
      if (!value) {
        fault = FramingFault::kContentLengthInvalid;
      } else if (first && *first != *value) {
        fault = FramingFault::kContentLengthsDiffer;
      }
      first = value;
      return fault == FramingFault::kNone;
    });
    if (fault != FramingFault::kNone) return fault;
  }
  return FramingFault::kNone;
}

std::string_view AsStd(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

FramingFault CheckFraming(unsigned version, const std::vector<Header>& headers) {
  int transfer_encodings = 0;
  bool chunked_only = true;
  bool has_length = false;
  for (const Header& header : headers) {
    if (EqualsIgnoreCase(header.name, "Transfer-Encoding")) {
      ++transfer_encodings;
      chunked_only = chunked_only && EqualsIgnoreCase(Trim(header.value), "chunked");
    } else if (EqualsIgnoreCase(header.name, "Content-Length")) {
      has_length = true;
    }
  }
  if (transfer_encodings > 0) {
    if (version < 11) return FramingFault::kTransferEncodingOnHttp10;
    if (has_length) return FramingFault::kTransferEncodingWithLength;
    if (transfer_encodings > 1 || !chunked_only) return FramingFault::kTransferEncodingNotChunked;
  }
  return CheckContentLengths(headers);
}

bool HasObsFold(std::string_view head) {
  // A line that begins with a blank or a tab continues the field above it.
  for (std::size_t lf = head.find('\n'); lf != std::string_view::npos && lf + 1 < head.size();
       lf = head.find('\n', lf + 1)) {
    if (head[lf + 1] == ' ' || head[lf + 1] == '\t') return true;
  }
  return false;
}

int StatusForParseError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

RequestParser::RequestParser(RequestStore& store, std::size_t header_limit, std::size_t body_limit)
    : store_(store), header_limit_(header_limit), body_limit_(body_limit) {
  this->header_limit(static_cast<std::uint32_t>(header_limit));
  this->body_limit(static_cast<std::uint64_t>(body_limit));
  store_.head.clear();
  store_.fields.clear();
  store_.request.headers.clear();
  store_.request.body.clear();
}

std::size_t RequestParser::Put(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  if (is_header_done()) return put(bytes, ec);
  std::size_t used = put(bytes, ec);
  if (ec && ec != http::error::need_more) return used;
  // Beast takes the fields of a head that arrives in pieces as they come, and checks its limit
  // against each piece alone: the limit on the whole head and the fold check are ours.
  std::string_view taken(static_cast<const char*>(bytes.data()), used);
  head_size_ += used;
  if (head_size_ > header_limit_) {
    ec = http::error::header_limit;
  } else if (HasObsFold(taken) || (head_ends_in_lf_ && !taken.empty() &&
                                   (taken.front() == ' ' || taken.front() == '\t'))) {
    ec = http::error::bad_value;
  }
  if (!taken.empty()) head_ends_in_lf_ = taken.back() == '\n';
  return used;
}

std::uint32_t RequestParser::Keep(std::string_view text) {
  auto offset = static_cast<std::uint32_t>(store_.head.size());
  store_.head.append(text);
  return offset;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::system::error_code&) {
  store_.method = Keep(AsStd(method));
  store_.method_size = static_cast<std::uint32_t>(method.size());
  store_.target = Keep(AsStd(target));
  store_.target_size = static_cast<std::uint32_t>(target.size());
  store_.request.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::system::error_code&) {
  // Trailer fields of a chunked body come after the head, whose views must not move: drop them.
  if (is_header_done()) return;
  std::uint32_t name_at = Keep(AsStd(name));
  std::uint32_t value_at = Keep(AsStd(value));
  store_.fields.push_back({name_at, static_cast<std::uint32_t>(name.size()), value_at,
                           static_cast<std::uint32_t>(value.size())});
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  // The head is complete and `head` no longer grows: its views are stable from here on.
  Request& request = store_.request;
  boost::beast::string_view head = store_.head;
  request.method = head.substr(store_.method, store_.method_size);
  if (!SetTarget(request, head.substr(store_.target, store_.target_size))) {
    ec = http::error::bad_target;
    return;
  }
  for (const RequestStore::FieldSpan& span : store_.fields) {
    request.headers.push_back(
        {head.substr(span.name, span.name_size), head.substr(span.value, span.value_size)});
  }
  if (CheckFraming(request.version, request.headers) != FramingFault::kNone) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  for (const Header& header : request.headers) {
    if (EqualsIgnoreCase(header.name, "Expect") && EqualsIgnoreCase(header.value, "100-continue")) {
      wants_continue_ = request.version >= 11;
    }
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::system::error_code&) {
  if (content_length) {
    store_.request.body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, body_limit_)));
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::system::error_code&) {
  store_.request.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::system::error_code&) {
  store_.request.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace web
