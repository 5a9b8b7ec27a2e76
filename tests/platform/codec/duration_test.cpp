/*
 * Checks that durations are read from text such as "1h30m" into nanoseconds, that formatted values
 * read back to the same number, and that bad input gives an exact error message quoting the whole
 * text.
 */
#include "internal/platform/codec/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace morgenfeld::platform::codec {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsTheNotationItWrites) {
  struct Case {
    std::string text;
    int64_t nanos;
  };
  // Parts add up, so "1h30m" is 3600 + 1800 seconds. The last two rows are the ends of the int64_t
  // range, whose negative side reaches one further.
  const Case cases[] = {
      {"0", 0},
      {"0s", 0},
      {"5h", 5 * 3'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1s", 1'000'000'000},
      {"+90s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5m", 30'000'000'000},
      {"300ms", 300'000'000},
      {"850\u00b5s", 850'000},
      {"850us", 850'000},
      {"312ns", 312},
      {"1m0s", 60'000'000'000},
      {"-2m", -120'000'000'000},
      {"1.234567ms", 1'234'567},
      {"0.000000001s", 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(d, nanoseconds(c.nanos)) << c.text;
  }
  // Compares the values and not the text, since one duration can be written in several ways.
  for (int64_t n : {int64_t{0}, int64_t{312}, int64_t{850'000}, int64_t{1'234'567},
                    int64_t{2'500'000'000}, int64_t{3'661'000'000'000}}) {
    const std::string text = FormatDuration(nanoseconds(n));
    EXPECT_EQ(ParseDuration(text).value(), nanoseconds(n)) << text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  struct Case {
    std::string text, error;
  };
  // A unit runs up to the next digit or dot, hence " h" with its space in "5 h". "3000000h" would
  // be 1.08e19 nanoseconds, above the limit of about 9.22e18, and counts as invalid instead of
  // wrapping round.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5 h", "time: unknown unit \" h\" in duration \"5 h\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1..5s", "time: missing unit in duration \"1..5s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace morgenfeld::platform::codec
