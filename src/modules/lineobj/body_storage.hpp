#pragma once

// The storage of the records read from one body, and the shelf that keeps it for the next body
// once the records have gone. Internal to modules/lineobj: callers see BodyStore (lineobj.hpp).

#include <array>
#include <atomic>
#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <memory>
#include <memory_resource>

#include "modules/lineobj/lineobj.hpp"

namespace lineobj {

/// One body's arena: it starts in a buffer of its own, large enough for the records of a body of
/// a few events, and goes on in blocks from the heap, which it frees when it goes.
class BodyStorage {
 public:
  /// The room in place; a body whose records need more takes blocks from the heap.
  static constexpr std::size_t kInPlace = 4096;

  // Defined apart, so that making one does not zero the buffer first.
  BodyStorage();
  BodyStorage(const BodyStorage&) = delete;
  BodyStorage& operator=(const BodyStorage&) = delete;

  /// For the messages (Boost.JSON's values); deallocation is a no-op there.
  boost::json::monotonic_resource& Arena() { return arena_; }
  /// The same arena for the records' texts (std::pmr).
  std::pmr::memory_resource* Texts() { return &texts_; }

 private:
  // A std::pmr view of the arena, so that texts and messages share it.
  class TextResource final : public std::pmr::memory_resource {
   public:
    explicit TextResource(boost::json::monotonic_resource& arena) : arena_(arena) {}

   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      return arena_.allocate(bytes, alignment);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
    boost::json::monotonic_resource& arena_;
  };

  alignas(std::max_align_t) std::array<unsigned char, kInPlace> buffer_;
  boost::json::monotonic_resource arena_{buffer_.data(), buffer_.size()};
  TextResource texts_{arena_};
};

/// Hands out memory of one body's storage, and holds that storage while what it made lives: the
/// control block of a record made by std::allocate_shared keeps a copy of its allocator, so a
/// record keeps its body's storage until its last holder lets it go.
template <class T>
struct StorageAllocator {
  using value_type = T;

  explicit StorageAllocator(std::shared_ptr<BodyStorage> to) : storage(std::move(to)) {}
  template <class U>
  StorageAllocator(const StorageAllocator<U>& other) : storage(other.storage) {}  // NOLINT

  T* allocate(std::size_t n) {
    return static_cast<T*>(storage->Arena().allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, std::size_t) noexcept {}  // the arena frees all at once, when it goes

  template <class U>
  bool operator==(const StorageAllocator<U>& other) const {
    return storage == other.storage;
  }

  std::shared_ptr<BodyStorage> storage;
};

/// The chunks that BodyStorage objects (with their control blocks) live in, kept for reuse. One
/// thread at a time takes (the thread that reads bodies); any thread gives back, as the last
/// holder of a body's records may be a task on another thread. At most `keep` chunks wait on the
/// shelf; one given back beyond that goes to the heap.
class BodyStore::Shelf {
 public:
  /// The size of every chunk: a BodyStorage and the control block around it.
  static constexpr std::size_t kChunk = sizeof(BodyStorage) + 128;

  explicit Shelf(std::size_t keep) : keep_(keep) {}
  ~Shelf();
  Shelf(const Shelf&) = delete;
  Shelf& operator=(const Shelf&) = delete;

  /// A chunk of kChunk bytes: a kept one, or a new one.
  void* Take();
  /// Keeps `chunk` (from Take) for a later Take, or frees it when enough wait.
  void GiveBack(void* chunk) noexcept;

 private:
  struct Chunk {
    Chunk* next;
  };
  static void FreeAll(Chunk* list) noexcept;

  const std::size_t keep_;
  std::atomic<std::size_t> kept_{0};         // on both lists
  std::atomic<Chunk*> given_back_{nullptr};  // pushed by any thread, taken whole by the taker
  Chunk* ready_ = nullptr;                   // the taker's own
};

/// The allocator of a BodyStorage's own control block: chunks from the shelf, which it keeps
/// alive, so that storage given back after its BodyStore went still has a shelf to go to.
template <class T>
struct ShelfAllocator {
  using value_type = T;

  explicit ShelfAllocator(std::shared_ptr<BodyStore::Shelf> to) : shelf(std::move(to)) {}
  template <class U>
  ShelfAllocator(const ShelfAllocator<U>& other) : shelf(other.shelf) {}  // NOLINT

  T* allocate(std::size_t n) {
    if (n * sizeof(T) > BodyStore::Shelf::kChunk || alignof(T) > alignof(std::max_align_t)) {
      return std::allocator<T>().allocate(n);
    }
    return static_cast<T*>(shelf->Take());
  }
  void deallocate(T* chunk, std::size_t n) noexcept {
    if (n * sizeof(T) > BodyStore::Shelf::kChunk || alignof(T) > alignof(std::max_align_t)) {
      std::allocator<T>().deallocate(chunk, n);
      return;
    }
    shelf->GiveBack(chunk);
  }

  template <class U>
  bool operator==(const ShelfAllocator<U>& other) const {
    return shelf == other.shelf;
  }

  std::shared_ptr<BodyStore::Shelf> shelf;
};

}  // namespace lineobj
