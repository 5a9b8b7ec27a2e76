/*
 * Checks the error values and the Result type built on them. An error carries a text, a code and
 * perhaps a cause; Is and As walk the causes to find a given error or a detail of a given type,
 * and the code is passed outward through wrapping unless a wrapper names its own. Result holds a
 * value or an error and can be used through its methods or unpacked into two names.
 */
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

#include <gtest/gtest.h>

namespace errors = morgenfeld::platform::errors;

namespace {

// Does not override code(), so errors made from it report kInternal, whatever number they hold:
// Status(500) and Status(404) alike.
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
  // Equal text is not enough: each New makes an error of its own, and Is compares identity.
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

// Overrides code(), so the detail itself supplies kNotFound and Make needs no code argument.
class Refused final : public errors::Detail {
 public:
  std::string Message() const override { return "refused"; }
  errors::Code code() const override { return errors::Code::kNotFound; }
};

TEST(Errors, CodesAreGivenWhenMadeAndSurviveWrapping) {
  using errors::Code;
  const errors::Error missing = errors::New(Code::kNotFound, "no such file");
  const errors::Error once = errors::Wrap("read /a: no such file", missing);
  struct Case {
    const char* what;
    errors::Error err;
    Code want;
  };
  const Case cases[] = {
      {"no error", errors::Error(), Code::kOk},
      {"plain text", errors::New("plain"), Code::kInternal},
      {"made with a code", missing, Code::kNotFound},
      {"wrapped once", once, Code::kNotFound},
      {"wrapped twice", errors::Wrap("outer", once), Code::kNotFound},
      {"wrapped with its own code", errors::Wrap(Code::kUnavailable, "busy", once),
       Code::kUnavailable},
      {"wrapped again after that",
       errors::Wrap("again", errors::Wrap(Code::kTooLarge, "big", missing)), Code::kTooLarge},
      {"wrapping nothing", errors::Wrap("lost", errors::Error()), Code::kInternal},
      {"typed detail", errors::Make<Refused>(), Code::kNotFound},
      {"typed detail wrapped", errors::Wrap("outer", errors::Make<Refused>()), Code::kNotFound},
      {"typed detail of the default kind", errors::Make<Status>(500), Code::kInternal},
      {"invalid input", errors::New(Code::kInvalidInput, "bad"), Code::kInvalidInput},
  };
  // The nearest code wins: missing is kNotFound, the wrapper "big" replaces that with kTooLarge,
  // and "again", which names none, takes kTooLarge over. Wrapping an empty error still makes an
  // error, with kInternal. The four predicates are checked in both directions, so each must also
  // be false for the other codes.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.want) << c.what;
    EXPECT_EQ(errors::IsNotFound(c.err), c.want == Code::kNotFound) << c.what;
    EXPECT_EQ(errors::IsInvalidInput(c.err), c.want == Code::kInvalidInput) << c.what;
    EXPECT_EQ(errors::IsUnavailable(c.err), c.want == Code::kUnavailable) << c.what;
    EXPECT_EQ(errors::IsTooLarge(c.err), c.want == Code::kTooLarge) << c.what;
  }
  // Wrapping keeps the text given, the cause for Is and the cause's typed detail for As.
  const errors::Error typed =
      errors::Wrap(Code::kInvalidInput, "GET /a: 404", errors::Make<Status>(404));
  EXPECT_EQ(typed.Message(), "GET /a: 404");
  EXPECT_TRUE(errors::Is(errors::Wrap("outer", once), missing));
  ASSERT_NE(errors::As<Status>(typed), nullptr);
  EXPECT_EQ(errors::As<Status>(typed)->code, 404);
}

TEST(Result, HoldsAValueOrAnErrorAndBindsToBoth) {
  const errors::Error failure = errors::New("no such file");
  // The return type is spelled out because the two branches return different types, and both
  // convert to Result.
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
  // A failed Result still has a value to read, the empty string, so unpacking it is defined too.
  EXPECT_EQ(bad.value(), "");
  const auto& [constText, constErr] = bad;
  // Equal addresses show that unpacking by const reference binds to the value held and makes no
  // copy.
  EXPECT_EQ(&constText, &bad.value());
  EXPECT_EQ(constErr, failure);
}

}  // namespace
