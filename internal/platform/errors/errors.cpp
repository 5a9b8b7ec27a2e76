/*
 * Builds errors as chains of details: a Text ends a chain, while a Wrapped holds the next error as
 * its cause. Unwrap goes one link down, and Is repeats that step to search a chain.
 */
#include "internal/platform/errors/errors.h"

namespace morgenfeld::platform::errors {
namespace {

class Text final : public Detail {
 public:
  Text(Code code, std::string message) : message_(std::move(message)), code_(code) {}
  std::string Message() const override { return message_; }
  Code code() const override { return code_; }

 private:
  std::string message_;
  Code code_;
};

// The code is taken when the error is made, so that asking for it never walks the chain.
class Wrapped final : public Detail {
 public:
  Wrapped(Code code, std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)), code_(code) {}
  std::string Message() const override { return message_; }
  Error Cause() const override { return cause_; }
  Code code() const override { return code_; }

 private:
  std::string message_;
  Error cause_;
  Code code_;
};

}  // namespace

// The default for details without a cause: the empty error it returns is what ends the loop in Is.
Error Detail::Cause() const { return {}; }

Error Error::Unwrap() const { return detail_ ? detail_->Cause() : Error(); }

Error New(Code code, std::string message) { return Make<Text>(code, std::move(message)); }

Error New(std::string message) { return New(Code::kInternal, std::move(message)); }

Error Wrap(std::string message, Error cause) {
  // Read before the cause is moved from below. An empty cause still yields a non-empty wrapper,
  // with kInternal.
  const Code code = cause ? cause.code() : Code::kInternal;
  return Wrap(code, std::move(message), std::move(cause));
}

Error Wrap(Code code, std::string message, Error cause) {
  return Make<Wrapped>(code, std::move(message), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // The loop never compares an empty error, so an empty target is settled here: it matches only an
  // empty `err`.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace morgenfeld::platform::errors
