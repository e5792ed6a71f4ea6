#pragma once

// gzip decompression (RFC 1952) over an in-memory stream, with the error texts of a Go-style
// gzip reader: "gzip: invalid header", "gzip: invalid checksum", "unexpected EOF",
// "flate: corrupt input before offset N".

#include <span>
#include <string>

#include "utils/result.hpp"

namespace schema {

/// The decompressed bytes of `stream`, which holds one or more gzip members back to back, or
/// the reason it cannot be read. Every call decompresses afresh into a new buffer.
utils::Result<std::string> Gunzip(std::span<const unsigned char> stream);

}  // namespace schema
