/*
 * Adds cancellation and deadline links to a context chain and walks it from the newest link to the
 * root to report or print its state; children point at their parents, so a cancelled or expired
 * link is seen by every context derived from it.
 */
#include "internal/platform/context/context.h"

#include <cxxabi.h>

#include <cstdlib>

namespace morgenfeld::platform::context {

std::string detail::TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // The demangler allocates with malloc; after a failure `name` is null, which free accepts.
  std::free(name);
  return out;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto node = std::make_shared<detail::CancelNode>();
  node->parent = node_;
  // The function holds the node, so that its flag outlives every context that reads it.
  std::shared_ptr<std::atomic<bool>> flag(node, &node->flag);
  return {Context(std::move(node)), [flag = std::move(flag)] { flag->store(true); }};
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto node = std::make_shared<detail::Node>();
  node->parent = node_;
  node->deadline = deadline;
  return Context(std::move(node));
}

// The nearest finished link decides: an expired deadline below a cancelled parent gives
// DeadlineExceeded.
errors::Error Context::Err() const {
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled != nullptr && n->cancelled->load()) return Canceled;
    if (n->deadline && std::chrono::steady_clock::now() >= *n->deadline) return DeadlineExceeded;
  }
  return {};
}

std::string Context::String() const {
  std::string out;
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->IsValue()) {
      // Prepended, because the walk meets the newest link first.
      out = ".WithValue(" + n->Describe() + ")" + out;
    } else if (n->cancelled != nullptr) {
      out = ".WithCancel" + out;
    } else if (n->deadline) {
      out = ".WithDeadline" + out;
    }
  }
  return "context.Background" + out;
}

}  // namespace morgenfeld::platform::context
