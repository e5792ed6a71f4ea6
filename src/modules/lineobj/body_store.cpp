/*
 * Recycles the memory of body storages: NewStorage builds each one, control block included, in a
 * chunk from Take, and its last holder's release brings the chunk back through GiveBack. Returned
 * chunks gather on a shared atomic list, which Take moves over whole when its own list is empty.
 */
#include <new>
#include <utility>

#include "modules/lineobj/body_storage.hpp"
#include "modules/lineobj/lineobj.hpp"

namespace lineobj {

BodyStorage::BodyStorage() = default;

BodyStore::Shelf::~Shelf() {
  FreeAll(ready_);
  FreeAll(given_back_.load(std::memory_order_acquire));
}

void BodyStore::Shelf::FreeAll(Chunk* list) noexcept {
  while (list != nullptr) {
    Chunk* next = list->next;
    ::operator delete(list);
    list = next;
  }
}

void* BodyStore::Shelf::Take() {
  // Acquire pairs with the release in GiveBack, making the links other threads wrote visible here.
  if (ready_ == nullptr) ready_ = given_back_.exchange(nullptr, std::memory_order_acquire);
  if (ready_ == nullptr) return ::operator new(kChunk);
  Chunk* chunk = std::exchange(ready_, ready_->next);
  kept_.fetch_sub(1, std::memory_order_relaxed);
  return chunk;
}

void BodyStore::Shelf::GiveBack(void* memory) noexcept {
  // Counting first reserves a place: with keep_ at 64 and 64 counted, the add returns 64 and the
  // chunk is freed.
  if (kept_.fetch_add(1, std::memory_order_relaxed) >= keep_) {
    kept_.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(memory);
    return;
  }
  // Pushed whole: the taker only ever takes the whole list, so no chunk is popped while another
  // thread pushes onto it.
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->next = given_back_.load(std::memory_order_relaxed);
  // A failed exchange reloads chunk->next with the current head, so the loop needs no body.
  while (!given_back_.compare_exchange_weak(chunk->next, chunk, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

BodyStore::BodyStore() : shelf_(std::make_shared<Shelf>(kKept)) {}

BodyStore::~BodyStore() = default;

std::shared_ptr<BodyStorage> BodyStore::NewStorage() {
  return std::allocate_shared<BodyStorage>(ShelfAllocator<BodyStorage>(shelf_));
}

}  // namespace lineobj
