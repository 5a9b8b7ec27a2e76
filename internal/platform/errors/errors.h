// Error values: a cheap shared handle that is empty when there is no error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace morgenfeld::platform::errors {

class Error;

// What kind of failure an error is, so that a caller chooses its answer without knowing which
// error it got. kOk only for no error.
enum class Code : uint8_t {
  kOk,
  // The thing asked for does not exist (or cannot, such as a name no file can have).
  kNotFound,
  // The input cannot be read or is not of the form it must have.
  kInvalidInput,
  // Refused for now; the same call may succeed later (a busy worker, a full queue).
  kUnavailable,
  // The input or the work is beyond a limit.
  kTooLarge,
  // Anything else: a failing dependency or a broken invariant.
  kInternal,
};

// The body of an error. Typed errors (a store error, a status error) derive from it and are
// found again with As<T>. Immutable once built; safe to share between threads.
class Detail {
 public:
  virtual ~Detail() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Cause() const;
  // The kind of failure; kInternal unless the detail knows better.
  virtual Code code() const { return Code::kInternal; }
};

// An error, or none. Must be looked at: dropping one silently loses a failure.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Detail> detail) : detail_(std::move(detail)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  // The error's text; empty for no error.
  std::string Message() const { return detail_ ? detail_->Message() : std::string(); }
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;
  // The kind of failure, kept through wrapping; kOk for no error.
  Code code() const { return detail_ ? detail_->code() : Code::kOk; }
  const Detail* get() const { return detail_.get(); }
  // Identity: the same error value, not merely the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const Detail> detail_;
};

// A new error of kind `code` with the given text and its own identity.
Error New(Code code, std::string message);
// A new error of kind kInternal with the given text and its own identity.
Error New(std::string message);

// An error with the text `message` that keeps `cause` for Is and As, and the cause's code.
// `message` is the whole text, usually formatted with the cause in it ("could not get path: " +
// cause text).
Error Wrap(std::string message, Error cause);
// The same, of kind `code` in place of the cause's.
Error Wrap(Code code, std::string message, Error cause);

// True when err is of the kind named; false for no error.
inline bool IsNotFound(const Error& err) { return err.code() == Code::kNotFound; }
inline bool IsInvalidInput(const Error& err) { return err.code() == Code::kInvalidInput; }
inline bool IsUnavailable(const Error& err) { return err.code() == Code::kUnavailable; }
inline bool IsTooLarge(const Error& err) { return err.code() == Code::kTooLarge; }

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
