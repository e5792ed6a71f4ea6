#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/binding/fill.hpp"
#include "web/context.hpp"

// Form bodies: URL-encoded pairs and multipart/form-data parts.
namespace web::binding {

/// Name and value pairs in the order they came.
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// The pairs of an URL-encoded text (a query or a form body): '&'-separated, '+' for a blank,
/// %XX escapes decoded. Fails on a malformed escape.
utils::Result<Pairs> ParseUrlEncoded(std::string_view text);

/// The parameter `key` (matched regardless of case) of a header value such as
/// `multipart/form-data; boundary="x"`, unquoted; empty when absent.
std::string HeaderParam(std::string_view header_value, std::string_view key);

/// The fields and files of a multipart/form-data body.
struct MultipartForm {
  Pairs values;
  FileMap files;
};

/// Parses a multipart/form-data `body` delimited by `boundary`. File parts are held in memory
/// while their total stays within `memory_limit` bytes; the others are written to temporary
/// files that are removed when the request of `ctx` ends.
utils::Result<MultipartForm> ParseMultipart(web::Context& ctx, std::string_view body,
                                            std::string_view boundary, std::size_t memory_limit);

}  // namespace web::binding
