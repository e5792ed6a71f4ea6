#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/context.hpp"
#include "web/request_parser.hpp"

namespace web {

/// What serving needs from the first byte of a request to the wait for the next one: the read
/// buffer, the parsed request's storage, the answer and its bytes. A connection that waits
/// between requests holds none.
struct Exchange {
  /// What one read asks for, and what a spare keeps of its buffer and texts.
  static constexpr std::size_t kReadSize = 16 * 1024;

  boost::beast::flat_buffer buffer;
  RequestStore store;
  Response response;
  std::string out;
};

/// One I/O thread's spare exchanges (held by its web::IoThread): a connection takes one when
/// bytes come and gives it back before it waits again, so that under load a request finds its
/// buffers warm and allocates little. Only its own thread uses it.
class ExchangePool {
 public:
  /// The most spares a thread keeps.
  static constexpr std::size_t kSpares = 16;

  /// A spare, or a new exchange when there is none.
  std::unique_ptr<Exchange> Take();
  /// Keeps `exchange` for the next request of the thread, without what one large request or
  /// answer made it grow to; drops it when the thread has enough spares.
  void GiveBack(std::unique_ptr<Exchange> exchange);
  /// How many spares the thread keeps now.
  std::size_t Spares() const { return spares_.size(); }
  /// Keeps at most `spares` spares: for a thread whose burst of work has passed.
  void Shrink(std::size_t spares);

 private:
  std::vector<std::unique_ptr<Exchange>> spares_;
};

}  // namespace web
