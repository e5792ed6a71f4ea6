#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <new>
#include <utility>

namespace web {

/// Memory for the operation of one posted handler at a time, for a handler that a thread posts
/// again and again (its task runner, the flush of its output): Asio takes the operation's memory
/// from it while it is free, and gives it back before the handler runs, so that a handler may
/// post itself again into the same memory. A second post while the first waits gets memory from
/// the heap. (Asio recycles memory per thread as well, but only for posts from inside the loop,
/// and a few blocks that all the thread's operations share.) Its own thread's alone; it must
/// outlive the io_context it is posted to, which destroys the operations left.
class HandlerMemory {
 public:
  /// Room for an operation around a handler of a few pointers.
  static constexpr std::size_t kRoom = 128;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate(std::size_t size) {
    if (in_use_ || size > kRoom) return ::operator new(size);
    in_use_ = true;
    return room_;
  }
  void Deallocate(void* block) noexcept {
    if (block == room_) {
      in_use_ = false;
    } else {
      ::operator delete(block);
    }
  }

  /// `handler`, made to take its operation's memory from this one when posted.
  template <class Handler>
  auto Bind(Handler handler) {
    return boost::asio::bind_allocator(Allocator<void>(*this), std::move(handler));
  }

  /// The allocator Bind associates with a handler.
  template <class T>
  class Allocator {
   public:
    using value_type = T;

    explicit Allocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
    template <class U>
    Allocator(const Allocator<U>& other) noexcept : memory_(other.memory_) {}  // NOLINT

    T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
    void deallocate(T* block, std::size_t) noexcept { memory_->Deallocate(block); }

    template <class U>
    bool operator==(const Allocator<U>& other) const noexcept {
      return memory_ == other.memory_;
    }

   private:
    template <class U>
    friend class Allocator;
    HandlerMemory* memory_;
  };

 private:
  alignas(std::max_align_t) unsigned char room_[kRoom];
  bool in_use_ = false;
};

}  // namespace web
