#include "internal/platform/errors/errors.h"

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

}  // namespace
