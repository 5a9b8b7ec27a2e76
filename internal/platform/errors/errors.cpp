#include "internal/platform/errors/errors.h"

namespace morgenfeld::platform::errors {
namespace {

class Text final : public Detail {
 public:
  explicit Text(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class Wrapped final : public Detail {
 public:
  Wrapped(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Cause() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error Detail::Cause() const { return {}; }

Error Error::Unwrap() const { return detail_ ? detail_->Cause() : Error(); }

Error New(std::string message) { return Make<Text>(std::move(message)); }

Error Wrap(std::string message, Error cause) {
  return Make<Wrapped>(std::move(message), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace morgenfeld::platform::errors
