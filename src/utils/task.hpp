#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace utils {

/// Work to run later: any callable of no arguments (its result is dropped), moved in, never
/// copied. A callable of up to kRoom bytes whose move cannot throw, such as a lambda that holds a
/// shared_ptr and a few pointers, is kept inside the Task itself, so that making one, moving it
/// through a queue and running it takes nothing from the heap; a larger one is kept on the heap.
/// Moving a Task never throws and leaves the source empty.
///
/// Not std::function: libstdc++'s keeps in place only what is trivially copyable and at most 16
/// bytes (not a shared_ptr), and it demands callables that can be copied.
class Task {
 public:
  /// The room for a callable in place: with the Task's own pointer, one cache line.
  static constexpr std::size_t kRoom = 56;

  /// Whether a callable of type `F` is kept in place rather than on the heap.
  template <class F>
  static constexpr bool kFitsInPlace =
      sizeof(F) <= kRoom && alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

  /// An empty Task, which must not be run.
  Task() noexcept = default;
  Task(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::function's

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Task> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_v<std::decay_t<F>&>)
  Task(F&& callable) {  // NOLINT(google-explicit-constructor): converts as to std::function
    using Callable = std::decay_t<F>;
    if constexpr (kFitsInPlace<Callable>) {
      Emplace<Callable>(std::forward<F>(callable));
    } else {
      Emplace<OnHeap<Callable>>(std::make_unique<Callable>(std::forward<F>(callable)));
    }
  }

  Task(Task&& other) noexcept { TakeFrom(other); }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  /// Destroys the callable now, and with it what it holds.
  Task& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  /// Runs the callable; the Task must not be empty.
  void operator()() { ops_->run(room_); }

 private:
  // A callable too large for the room, or whose move may throw: the room holds its owner.
  template <class Callable>
  struct OnHeap {
    // A constructor of its own: clang 14 does not build an aggregate from parentheses.
    explicit OnHeap(std::unique_ptr<Callable> owned) : callable(std::move(owned)) {}
    void operator()() { std::invoke(*callable); }
    std::unique_ptr<Callable> callable;
  };

  // What a Task does with the callable type in its room, which it no longer knows.
  struct Ops {
    void (*run)(void* room);
    // Move-constructs the callable into `to` from the one in `from`, and destroys the latter.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* room) noexcept;
  };

  template <class Callable>
  static Callable& In(void* room) noexcept {
    return *std::launder(static_cast<Callable*>(room));
  }

  template <class Callable>
  static constexpr Ops kOps = {
      [](void* room) { std::invoke(In<Callable>(room)); },
      [](void* from, void* to) noexcept {
        ::new (to) Callable(std::move(In<Callable>(from)));
        In<Callable>(from).~Callable();
      },
      [](void* room) noexcept { In<Callable>(room).~Callable(); },
  };

  template <class Callable, class... Args>
  void Emplace(Args&&... args) {
    static_assert(kFitsInPlace<Callable>);
    ::new (static_cast<void*>(room_)) Callable(std::forward<Args>(args)...);
    ops_ = &kOps<Callable>;
  }

  void TakeFrom(Task& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.room_, room_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void Reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(room_);
  }

  alignas(void*) unsigned char room_[kRoom];
  const Ops* ops_ = nullptr;  // null while empty
};

}  // namespace utils
