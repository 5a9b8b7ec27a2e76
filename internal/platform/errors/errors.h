// Error values: a cheap shared handle that is empty when there is no error.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace morgenfeld::platform::errors {

class Error;

// The body of an error. Typed errors (a store error, a status error) derive from it and are
// found again with As<T>. Immutable once built; safe to share between threads.
class Detail {
 public:
  virtual ~Detail() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Cause() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Detail> detail) : detail_(std::move(detail)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  // The error's text; empty for no error.
  std::string Message() const { return detail_ ? detail_->Message() : std::string(); }
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;
  const Detail* get() const { return detail_.get(); }
  // Identity: the same error value, not merely the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const Detail> detail_;
};

// A new error with the given text and its own identity.
Error New(std::string message);

// An error with the text `message` that keeps `cause` for Is and As. `message` is the whole text,
// usually formatted with the cause in it ("could not get path: " + cause text).
Error Wrap(std::string message, Error cause);

// An error of the typed detail T, built from the arguments.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's wrap chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* typed = dynamic_cast<const T*>(e.get())) return typed;
  }
  return nullptr;
}

}  // namespace morgenfeld::platform::errors

// Formats an error as its text, so that fmt::format("could not get path: {}", err) reads well.
template <>
struct fmt::formatter<morgenfeld::platform::errors::Error> : fmt::formatter<std::string> {
  auto format(const morgenfeld::platform::errors::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.Message(), ctx);
  }
};
