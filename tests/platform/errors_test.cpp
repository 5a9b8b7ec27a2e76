#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

#include <gtest/gtest.h>

namespace errors = morgenfeld::platform::errors;

namespace {

class Status final : public errors::Detail {
 public:
  explicit Status(int code) : code(code) {}
  std::string Message() const override { return std::to_string(code); }
  int code;
};

TEST(Errors, FixedValuesAreRecognisedByIdentityThroughWrapping) {
  const errors::Error notFound = errors::New("not found");
  const errors::Error sameText = errors::New("not found");
  errors::Error wrapped = errors::Wrap(fmt::format("could not get path: {}", notFound), notFound);
  errors::Error twice = errors::Wrap(fmt::format("outer: {}", wrapped), wrapped);

  EXPECT_EQ(twice.Message(), "outer: could not get path: not found");
  EXPECT_TRUE(errors::Is(twice, notFound));
  EXPECT_FALSE(errors::Is(twice, sameText));
  EXPECT_FALSE(errors::Is(errors::Error(), notFound));
  EXPECT_TRUE(errors::Is(errors::Error(), errors::Error()));
}

TEST(Errors, AsFindsTypedCauses) {
  errors::Error status = errors::Make<Status>(404);
  errors::Error wrapped = errors::Wrap("GET /a: 404", status);
  ASSERT_NE(errors::As<Status>(wrapped), nullptr);
  EXPECT_EQ(errors::As<Status>(wrapped)->code, 404);
  EXPECT_EQ(errors::As<Status>(errors::New("plain")), nullptr);
  EXPECT_EQ(errors::Error().Message(), "");
}

TEST(Result, HoldsAValueOrAnErrorAndBindsToBoth) {
  const errors::Error failure = errors::New("no such file");
  auto read = [&](bool ok) -> errors::Result<std::string> {
    if (!ok) return failure;
    return "content";
  };

  auto [text, err] = read(true);
  EXPECT_EQ(text, "content");
  EXPECT_FALSE(err);
  auto [none, noneErr] = read(false);
  EXPECT_EQ(none, "");
  EXPECT_EQ(noneErr, failure);

  errors::Result<std::string> good = read(true);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, "content");
  EXPECT_EQ(good->size(), 7u);
  std::string moved = std::move(good).value();
  EXPECT_EQ(moved, "content");
  const errors::Result<std::string> bad = read(false);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), failure);
  EXPECT_EQ(bad.value(), "");
  const auto& [constText, constErr] = bad;
  EXPECT_EQ(&constText, &bad.value());
  EXPECT_EQ(constErr, failure);
}

}  // namespace
