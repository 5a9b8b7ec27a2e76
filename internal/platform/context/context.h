// The request context: an immutable chain of typed key/value pairs with cancellation.
#pragma once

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

// One link of the chain: a value (ValueNode), a cancellation or a deadline.
struct Node {
  virtual ~Node() = default;
  // For a value node whose key is of `keyType` and equals `*key`: true, with `*value` the
  // stored value when it is of `valueType` and nullptr otherwise. False for any other node.
  virtual bool Holds(const std::type_info&, const void*, const std::type_info&,
                     const void**) const {
    return false;
  }
  // "KEY, VALUE" of a value node, as String() shows it.
  virtual std::string Describe() const { return {}; }
  virtual bool IsValue() const { return false; }

  std::shared_ptr<const Node> parent;
  // Cancellation node: its flag, which the node holds (see CancelNode).
  const std::atomic<bool>* cancelled = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct CancelNode final : Node {
  CancelNode() { cancelled = &flag; }
  std::atomic<bool> flag{false};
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

// A key and its value in the node itself, so that a value costs one allocation.
template <class K, class V>
struct ValueNode final : Node {
  ValueNode(K k, V v) : key(std::move(k)), value(std::move(v)) {}
  bool Holds(const std::type_info& keyType, const void* k, const std::type_info& valueType,
             const void** v) const override {
    if (keyType != typeid(K) || !(*static_cast<const K*>(k) == key)) return false;
    *v = valueType == typeid(V) ? &value : nullptr;
    return true;
  }
  std::string Describe() const override { return Show(key) + ", " + Show(value); }
  bool IsValue() const override { return true; }

  K key;
  V value;
};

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
    auto node = std::make_shared<detail::ValueNode<K, V>>(std::move(key), std::move(value));
    node->parent = node_;
    return Context(std::move(node));
  }

  // The value stored under `key` if it is of type V, otherwise nullptr. The nearest value wins.
  template <class V, class K>
  const V* Value(const K& key) const {
    for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      const void* value = nullptr;
      if (n->Holds(typeid(K), &key, typeid(V), &value)) return static_cast<const V*>(value);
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
