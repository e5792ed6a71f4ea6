#pragma once

// An in-memory connection for the HTTP fuzz target: the server reads the input in pieces of a
// set size and its writes are collected. Unlike Beast's test stream, a read does not go through
// the I/O context's queue each time: it completes on the spot, for up to kInlineRun reads in a
// row (the coroutine resumes inside the read's initiation, so the run is bounded to keep the
// stack small), and then through the context once. A trip through the queue, with the work
// tracking and locking of the test stream, cost ten times the session's own work per read.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fuzzhttp {

/// What both ends of one connection share.
struct Wire {
  std::string_view input;  // what the client sent and the server has not read
  // How the input is cut: `lead` bytes first (in as few reads as the server's room allows),
  // then `cut_reads` reads of `read_size` bytes, then as much as each read asks for.
  std::size_t lead = 0;
  std::size_t read_size = 1;
  std::size_t cut_reads = 0;
  std::string output;      // what the server wrote
  bool closed = false;     // the server closed its end
  bool draining = false;   // the server shut its sending side and drops what it still reads
  int inline_depth = 0;    // reads completing inside one another just now
};

/// The server's end (an AsyncReadStream and AsyncWriteStream).
class InstantStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  InstantStream(executor_type executor, std::shared_ptr<Wire> wire)
      : executor_(std::move(executor)), wire_(std::move(wire)) {}

  executor_type get_executor() const { return executor_; }

  /// Ends the connection: later reads and writes fail.
  void close() { wire_->closed = true; }

  /// Ends the sending side: the server now only drains what the client still sends, so a read
  /// takes all that is there. How those bytes are cut changes nothing but the number of reads,
  /// which made an input that a refusal cut short cost a read per byte of its rest.
  void shutdown_send() { wire_->draining = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          Wire& wire = *wire_;
          std::size_t n = 0;
          boost::system::error_code ec;
          if (wire.closed) {
            ec = boost::asio::error::operation_aborted;
          } else if (wire.input.empty()) {
            ec = boost::asio::error::eof;  // the client closed after its input
          } else {
            std::size_t piece = wire.input.size();  // draining, or past the cut reads
            if (!wire.draining && wire.lead != 0) {
              piece = std::min(wire.lead, piece);
            } else if (!wire.draining && wire.cut_reads != 0) {
              --wire.cut_reads;
              piece = std::min(wire.read_size, piece);
            }
            n = boost::asio::buffer_copy(into, boost::asio::buffer(wire.input.data(), piece));
            wire.input.remove_prefix(n);
            wire.lead -= std::min(wire.lead, n);
          }
          Complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          Wire& wire = *wire_;
          boost::system::error_code ec;
          std::size_t n = 0;
          if (wire.closed) {
            ec = boost::asio::error::operation_aborted;
          } else {
            n = boost::asio::buffer_size(from);
            const std::size_t at = wire.output.size();
            wire.output.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(wire.output.data() + at, n), from);
          }
          // Writes always go through the context, as a socket's would when the answer is sent.
          boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  static constexpr int kInlineRun = 16;

  template <class Handler>
  void Complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    Wire& wire = *wire_;
    if (wire.inline_depth < kInlineRun) {
      ++wire.inline_depth;
      std::shared_ptr<Wire> keep = wire_;  // the session may end, and drop this stream, inside
      std::move(handler)(ec, n);
      --keep->inline_depth;
      return;
    }
    boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable {
      std::move(handler)(ec, n);
    });
  }

  executor_type executor_;
  std::shared_ptr<Wire> wire_;
};

/// The session's hook for the end of its sending side (found by argument-dependent lookup).
inline void ShutdownSend(InstantStream& stream) { stream.shutdown_send(); }

}  // namespace fuzzhttp
