#include "web/exchange.hpp"

#include <utility>

#include "web/later.hpp"

namespace web {

std::unique_ptr<Exchange> ExchangePool::Take() {
  if (spares_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(spares_.back());
  spares_.pop_back();
  return exchange;
}

void ExchangePool::GiveBack(std::unique_ptr<Exchange> exchange) {
  if (exchange == nullptr) return;
  // An answer deferred by a chain that then threw: nothing may go into this exchange later.
  if (std::shared_ptr<LaterState> later = std::move(exchange->response.later)) later->Detach();
  if (spares_.size() >= kSpares) return;
  exchange->buffer.clear();
  if (exchange->buffer.capacity() > Exchange::kReadSize) exchange->buffer.shrink_to_fit();
  for (std::string* text :
       {&exchange->store.request.body, &exchange->response.body, &exchange->out}) {
    if (text->capacity() > Exchange::kReadSize) std::string().swap(*text);
  }
  spares_.push_back(std::move(exchange));
}

void ExchangePool::Shrink(std::size_t spares) {
  if (spares_.size() <= spares) return;
  spares_.resize(spares);
}

}  // namespace web
