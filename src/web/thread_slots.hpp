#pragma once

#include <memory>
#include <span>
#include <vector>

// Objects of types that web cannot name, kept one of each type per I/O thread (web::IoThread)
// and found by their type, in the manner of Asio's use_service<T>(io_context) without its lock.
namespace web {

/// The key that names `T` among the slots: its address belongs to the type alone.
template <class T>
inline constexpr char kSlotKey = 0;

/// A type of object that a layer above web keeps per I/O thread: the key that names it, and
/// how one is made (default-constructed) and destroyed.
struct SlotKind {
  const void* key;
  void* (*make)();
  void (*destroy)(void*);

  template <class T>
  static constexpr SlotKind Of() {
    return {&kSlotKey<T>, []() -> void* { return new T(); },
            [](void* object) { delete static_cast<T*>(object); }};
  }
};

/// One object of each of a few kinds, found by its type with a look at each key (a thread has a
/// handful). Each stays at its address until the set is destroyed, and goes with it.
class SlotSet {
 public:
  SlotSet() = default;
  /// One object of each of `kinds`, made now.
  explicit SlotSet(std::span<const SlotKind> kinds) {
    for (const SlotKind& kind : kinds) Make(kind);
  }

  /// The set's `T`, or nullptr when it has none.
  template <class T>
  T* Find() const {
    for (const Slot& slot : slots_) {
      if (slot.key == &kSlotKey<T>) return static_cast<T*>(slot.object.get());
    }
    return nullptr;
  }
  /// Adds a `T` made now, which the set must not have yet.
  template <class T>
  T& Add() {
    return *static_cast<T*>(Make(SlotKind::Of<T>()));
  }

 private:
  struct Slot {
    const void* key;
    std::unique_ptr<void, void (*)(void*)> object;
  };

  void* Make(const SlotKind& kind) {
    return slots_.emplace_back(Slot{kind.key, {kind.make(), kind.destroy}}).object.get();
  }

  std::vector<Slot> slots_;
};

}  // namespace web
