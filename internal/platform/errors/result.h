// The outcome of a call that gives a value or an error, never both.
#pragma once

#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace morgenfeld::platform::errors {

template <class T>
class Result;

// What a Result<T> takes as its value: anything T is made from, but not an error or a Result.
template <class U, class T>
concept valueOf =
    std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Result<T>> &&
    !std::same_as<std::remove_cvref_t<U>, Error>;

// A value, or an error and a default value in its place. Made implicitly from either, so that a
// function returns `value` or `err` as it stands. Structured bindings give the value and the
// error: `auto [v, err] = f();`. Safe to share between threads as T is.
template <class T>
class [[nodiscard]] Result {
  static_assert(std::is_default_constructible_v<T>, "a failed Result holds a default value");

 public:
  // A default value, no error.
  Result() = default;
  // A success with `value`.
  template <valueOf<T> U = T>
  Result(U&& value) : value_(std::forward<U>(value)) {}
  // A failure; `err` must be set.
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_; }
  // The value; a default one when the call failed.
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  // The error; empty when the call succeeded.
  const Error& error() const { return err_; }

  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // For structured bindings: 0 is the value, 1 the error.
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0)
      return (value_);
    else
      return (err_);
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0)
      return (value_);
    else
      return (err_);
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0)
      return std::move(value_);
    else
      return std::move(err_);
  }

 private:
  T value_{};
  Error err_;
};

}  // namespace morgenfeld::platform::errors

template <class T>
struct std::tuple_size<morgenfeld::platform::errors::Result<T>>
    : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, morgenfeld::platform::errors::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, morgenfeld::platform::errors::Result<T>> {
  using type = morgenfeld::platform::errors::Error;
};
