#include "modules/schema/gunzip.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <string_view>

namespace schema {
namespace {

// zlib's own texts for a trailer whose CRC-32 or length does not match the data.
bool IsTrailerMismatch(const char* msg) {
  return msg != nullptr && (std::strcmp(msg, "incorrect data check") == 0 ||
                            std::strcmp(msg, "incorrect length check") == 0);
}

// An inflate stream with gzip framing; ends the zlib state however the caller returns.
class GzipInflater {
 public:
  explicit GzipInflater(std::span<const unsigned char> stream) {
    stream_.next_in = const_cast<Bytef*>(stream.data());  // zlib never writes through next_in
    stream_.avail_in = static_cast<uInt>(stream.size());
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;  // 16: gzip framing only
    if (ok_) WatchHeader();
  }
  ~GzipInflater() {
    if (ok_) inflateEnd(&stream_);
  }
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  utils::Result<std::string> ReadAll() {
    if (!ok_) return utils::Error{"gzip: cannot start the reader"};
    std::string out;
    std::array<unsigned char, 16384> chunk;
    bool first_member = true;
    for (;;) {
      stream_.next_out = chunk.data();
      stream_.avail_out = static_cast<uInt>(chunk.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream_.avail_out);
      switch (status) {
        case Z_OK:
          continue;
        case Z_STREAM_END:
          // A further member may follow; the stream ends cleanly only between members.
          if (stream_.avail_in == 0) return out;
          first_member = false;
          inflateReset(&stream_);
          WatchHeader();
          continue;
        case Z_BUF_ERROR:  // no progress: all input is used up inside a member
          return utils::Error{first_member && stream_.total_in == 0 ? "EOF" : "unexpected EOF"};
        case Z_DATA_ERROR:
          return DataError();
        default:
          return utils::Error{"gzip: " + std::string(stream_.msg ? stream_.msg : zError(status))};
      }
    }
  }

 private:
  void WatchHeader() {
    header_ = {};
    inflateGetHeader(&stream_, &header_);
  }

  utils::Error DataError() const {
    if (header_.done != 1) return utils::Error{"gzip: invalid header"};
    if (IsTrailerMismatch(stream_.msg)) return utils::Error{"gzip: invalid checksum"};
    return utils::Error{"flate: corrupt input before offset " + std::to_string(stream_.total_in)};
  }

  z_stream stream_{};
  gz_header header_{};
  bool ok_ = false;
};

}  // namespace

utils::Result<std::string> Gunzip(std::span<const unsigned char> stream) {
  GzipInflater inflater(stream);
  return inflater.ReadAll();
}

}  // namespace schema
