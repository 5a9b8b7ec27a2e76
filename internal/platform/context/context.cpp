#include "internal/platform/context/context.h"

#include <cxxabi.h>

#include <cstdlib>

namespace morgenfeld::platform::context {

std::string detail::TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto node = std::make_shared<detail::Node>();
  node->parent = node_;
  node->cancel = std::make_shared<detail::CancelState>();
  auto state = node->cancel;
  return {Context(std::move(node)), [state] { state->cancelled.store(true); }};
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto node = std::make_shared<detail::Node>();
  node->parent = node_;
  node->deadline = deadline;
  return Context(std::move(node));
}

errors::Error Context::Err() const {
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->cancelled.load()) return Canceled;
    if (n->deadline && std::chrono::steady_clock::now() >= *n->deadline) return DeadlineExceeded;
  }
  return {};
}

std::string Context::String() const {
  std::string out;
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->describe != nullptr) {
      out = ".WithValue(" + n->describe(n->key, n->value) + ")" + out;
    } else if (n->cancel) {
      out = ".WithCancel" + out;
    } else if (n->deadline) {
      out = ".WithDeadline" + out;
    }
  }
  return "context.Background" + out;
}

}  // namespace morgenfeld::platform::context
