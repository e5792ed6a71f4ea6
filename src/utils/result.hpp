#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

/// The failure of an operation: the text its caller reports.
struct Error {
  std::string text;
};

/// No error on success; the error otherwise. For operations that produce nothing else.
using Status = std::optional<Error>;

/// A value, or the error that kept an operation from producing one.
template <class T, class E = Error>
class Result {
 public:
  // Implicit on purpose, so that an operation returns either its value or its error.
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

  /// Whether it holds a value.
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok() (std::bad_variant_access otherwise).
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The error; only when !ok() (std::bad_variant_access otherwise).
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace utils
