/*
 * Checks that a context finds a value by the key's type and value and by the value type asked for,
 * that cancelling reaches derived contexts, and how a chain prints itself. The tests build their
 * contexts from Background() with With calls, which return a new context and leave the one they
 * are called on unchanged. Value gives a pointer that is null when nothing matches, so a test must
 * know a key is there before it dereferences.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

namespace context = morgenfeld::platform::context;

namespace {

enum class intKey : int {};
struct textKey {
  std::string name;
  friend bool operator==(const textKey&, const textKey&) = default;
};

TEST(Context, KeysMatchByTypeAndValue) {
  auto ctx = context::Context::Background()
                 .WithValue(intKey{0}, std::string("path"))
                 .WithValue(textKey{"language"}, std::string("de"));
  ASSERT_NE(ctx.Value<std::string>(intKey{0}), nullptr);
  EXPECT_EQ(*ctx.Value<std::string>(intKey{0}), "path");
  EXPECT_EQ(*ctx.Value<std::string>(textKey{"language"}), "de");
  EXPECT_EQ(ctx.Value<std::string>(intKey{1}), nullptr);
  EXPECT_EQ(ctx.Value<std::string>(0), nullptr) << "a plain int is another key type";
  EXPECT_EQ(ctx.Value<int>(intKey{0}), nullptr) << "a value of another type is no value";
  auto shadowed = ctx.WithValue(intKey{0}, std::string("newer"));
  EXPECT_EQ(*shadowed.Value<std::string>(intKey{0}), "newer");
  EXPECT_EQ(*ctx.Value<std::string>(intKey{0}), "path");
}

TEST(Context, CancellationReachesDerivedContexts) {
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  auto child = ctx.WithValue(intKey{0}, 1);
  EXPECT_FALSE(child.Err());
  // child was derived before this call, so the cancellation has to show through a context that
  // already exists.
  cancel();
  EXPECT_TRUE(morgenfeld::platform::errors::Is(child.Err(), context::Canceled));
  auto late = context::Context::Background().WithDeadline(std::chrono::steady_clock::now());
  EXPECT_TRUE(morgenfeld::platform::errors::Is(late.Err(), context::DeadlineExceeded));
  EXPECT_FALSE(context::Context::Background().Err());
}

}  // namespace

namespace {

// Has a String(), which the printed form uses; intKey has none and is shown by its type and
// number.
struct namedKey {
  std::string name;
  std::string String() const { return "namedKey(" + name + ")"; }
  friend bool operator==(const namedKey&, const namedKey&) = default;
};

TEST(Context, StringShowsKeysAndValuesReadably) {
  int target = 0;
  auto ctx = context::Context::Background()
                 .WithValue(intKey{0}, std::string("de/foo"))
                 .WithValue(namedKey{"service"}, &target);
  EXPECT_EQ(ctx.String(),
            "context.Background.WithValue((anonymous namespace)::intKey(0), de/foo)"
            ".WithValue(namedKey(service), int*)");
}

}  // namespace
