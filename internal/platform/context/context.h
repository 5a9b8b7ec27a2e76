// The request context: an immutable chain of typed key/value pairs with cancellation.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace morgenfeld::platform::context {

// Err() of a context that was cancelled.
inline const errors::Error Canceled = errors::New("context canceled");
// Err() of a context whose deadline has passed.
inline const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

class Context;
using CancelFunc = std::function<void()>;

namespace detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
};

struct Node {
  std::shared_ptr<const Node> parent;
  // Value node: key and value, and how to show the key.
  std::any key;
  std::any value;
  std::string (*describe)(const std::any& key, const std::any& value) = nullptr;
  // Cancellation node.
  std::shared_ptr<CancelState> cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The readable name of a type ("morgenfeld::translate::Service const*").
std::string TypeName(const std::type_info& type);

// How a key or value appears in String(): its String() when it has one, text as it is, numbers
// in decimal, anything else by its type's name.
template <class T>
std::string Show(const T& v) {
  if constexpr (requires { v.String(); }) {
    return v.String();
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    return std::string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName(typeid(T)) + "(" + std::to_string(static_cast<long long>(v)) + ")";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return TypeName(typeid(T));
  }
}

}  // namespace detail

// A context value is found by key, where a key matches when both its type and its value are
// equal, so keys of different types never collide. Copies are cheap and share the chain; a
// context may be read from many threads at once.
class Context {
 public:
  // The empty root context: no values, never cancelled.
  static Context Background() { return Context(); }

  // A context that holds everything of this one plus `value` under `key`.
  template <class K, class V>
  Context WithValue(K key, V value) const {
    auto node = std::make_shared<detail::Node>();
    node->parent = node_;
    node->key = std::move(key);
    node->value = std::move(value);
    node->describe = [](const std::any& k, const std::any& v) {
      return detail::Show(*std::any_cast<K>(&k)) + ", " + detail::Show(*std::any_cast<V>(&v));
    };
    return Context(std::move(node));
  }

  // The value stored under `key` if it is of type V, otherwise nullptr. The nearest value wins.
  template <class V, class K>
  const V* Value(const K& key) const {
    for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      const K* stored = n->describe != nullptr ? std::any_cast<K>(&n->key) : nullptr;
      if (stored != nullptr && *stored == key) return std::any_cast<V>(&n->value);
    }
    return nullptr;
  }

  // A child context and the function that cancels it (and every context derived from it).
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child context that counts as done once `deadline` has passed.
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;

  // Canceled or DeadlineExceeded once this context or one it derives from is done; else empty.
  errors::Error Err() const;

  // A readable form of the chain for log lines, such as
  // "context.Background.WithValue(templer.ctxKey(0), de/foo)".
  std::string String() const;

 private:
  Context() = default;
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::Node> node_;
};

}  // namespace morgenfeld::platform::context
