/*
 * Checks the text FormatDuration gives for counts of nanoseconds, from zero to the lowest 64-bit
 * value.
 */
#include "internal/platform/codec/duration.h"

#include <gtest/gtest.h>

using morgenfeld::platform::codec::FormatDuration;
using std::chrono::nanoseconds;

namespace {

TEST(Duration, Notation) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {312, "312ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {850'000, "850\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'234'567, "1.234567ms"},
      {1'000'000, "1ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {60'000'000'000, "1m0s"},
      {61'500'000'000, "1m1.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {18'000'000'000'000, "5h0m0s"},
      {90'061'000'000'001, "25h1m1.000000001s"},
      {-1'500, "-1.5\u00b5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // 90'061'000'000'001 ns is 25 h, 61 s and 1 ns, hence 25h1m1.000000001s. INT64_MIN has no
  // positive counterpart in int64_t, so plain negation would overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
