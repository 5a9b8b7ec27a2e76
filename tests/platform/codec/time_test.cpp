/*
 * Checks writing and reading of RFC 3339 times, reading of HTTP dates, and the current time with
 * its local offset. A Time is an instant in seconds and nanoseconds since 1970 plus an offset that
 * only changes how it is displayed, so the tables pair one instant with several spellings.
 * Functions that can fail return a value and an error, and both are checked.
 */
#include "internal/platform/codec/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace morgenfeld::platform::codec {
namespace {

// Sets all three fields, because a Time left at its defaults stands for the year 1 and not for
// 1970.
Time At(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

TEST(FormatRFC3339, WritesFractionAndZoneLikeRFC3339Nano) {
  struct Case {
    Time time;
    std::string want;
  };
  // The offset moves the clock but not the instant: 23:01:01 plus 3600 seconds reads 00:01:01 on
  // the next day. Trailing zeros of the fraction are dropped, so 500000000 gives ".5". Nanoseconds
  // count forwards even before 1970, which puts -1 with 999999999 one nanosecond before the epoch.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Epoch(), "1970-01-01T00:00:00Z"},
      {At(1766271661), "2025-12-20T23:01:01Z"},
      {At(1766271661, 500000000), "2025-12-20T23:01:01.5Z"},
      {At(1766271661, 1), "2025-12-20T23:01:01.000000001Z"},
      {At(1766271661, 123456780), "2025-12-20T23:01:01.12345678Z"},
      {At(1766271661, 0, 3600), "2025-12-21T00:01:01+01:00"},
      {At(1766271661, 0, -(9 * 3600 + 30 * 60)), "2025-12-20T13:31:01-09:30"},
      {At(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
      {At(-62167219200), "0000-01-01T00:00:00Z"},
      {At(253402300799, 0), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto [text, err] = FormatRFC3339(c.time);
    EXPECT_FALSE(err) << c.want << ": " << err.Message();
    EXPECT_EQ(text, c.want);
  }
}

TEST(FormatRFC3339, RejectsYearsOutsideFourDigitsInTheTimesOwnOffset) {
  // The year is judged after adding the offset, so an instant that is valid in UTC can fall
  // outside the range. The two extreme values make sure that the size of the number is caught as
  // well.
  const Time cases[] = {
      At(253402300800),           // 10000-01-01T00:00:00Z
      At(253402300799, 0, 3600),  // 9999-12-31T23:59:59Z is already year 10000 at +01:00
      At(-62167219201),           // the last second of year -1
      At(-62167219200, 0, -60),   // year 0 begins in UTC, but not at -00:01
      At(INT64_MAX / 2),          // far beyond any calendar library's range
      At(INT64_MIN / 2),
  };
  for (const auto& t : cases) {
    auto [text, err] = FormatRFC3339(t);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "Time.MarshalJSON: year outside of range [0,9999]");
    // On failure no partly written text may come back.
    EXPECT_EQ(text, "");
  }
}

TEST(ParseRFC3339, ReadsInstantAndKeepsOffset) {
  struct Case {
    std::string text;
    Time want;
  };
  // A comma may stand for the decimal point and a small z for the capital one. An offset of
  // "+00:00" gives the same Time as "Z".
  const Case cases[] = {
      {"2025-12-20T23:01:01Z", At(1766271661)},
      {"2025-12-20T23:01:01z", At(1766271661)},
      {"2025-12-20T23:01:01.5Z", At(1766271661, 500000000)},
      {"2025-12-20T23:01:01,5Z", At(1766271661, 500000000)},
      {"2025-12-20T23:01:01.000000001Z", At(1766271661, 1)},
      {"2025-12-21T00:01:01+01:00", At(1766271661, 0, 3600)},
      {"2025-12-20T13:31:01.25-09:30", At(1766271661, 250000000, -(9 * 3600 + 30 * 60))},
      {"2025-12-20T23:01:01+00:00", At(1766271661)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"0000-01-01T00:00:00Z", At(-62167219200)},
      {"9999-12-31T23:59:59.999999999Z", At(253402300799, 999999999)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseRFC3339(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(t, c.want) << c.text;
  }
}

// Each entry is one step away from a valid time: a small t, a fraction with no digits or with ten,
// an offset without its colon, or a second of 60. 29 February fails for 2025 but passes above for
// 2024.
TEST(ParseRFC3339, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "2025-12-20",
      "2025-12-20 23:01:01Z",
      "2025-12-20t23:01:01Z",
      "2025-12-20T23:01:01",
      "2025-12-20T23:01:01.Z",
      "2025-12-20T23:01:01.1234567890Z",
      "2025-12-20T23:01:01+0100",
      "2025-12-20T23:01:01+01:0",
      "2025-12-20T23:01:01.5",
      "2025-12-20T23:01:01.5+01:00x",
      "2025-12-20T23:01:01Zz",
      "2025-12-20T23:01:01+24:00",
      "2025-12-20T23:01:01+01:60",
      "2025-12-20T24:00:00Z",
      "2025-12-20T23:60:00Z",
      "2025-12-20T23:59:60Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-12-00T00:00:00Z",
      "12025-12-20T23:01:01Z",
      "2025-12-20T23:01:01Z ",
      " 2025-12-20T23:01:01Z",
      "+025-12-20T23:01:01Z",
      "2025-1a-20T23:01:01Z",
  };
  for (const char* text : cases) {
    auto [t, err] = ParseRFC3339(text);
    EXPECT_TRUE(err) << text;
    // A refused text must leave the default value, not the fields read so far.
    EXPECT_EQ(t, Time{}) << text;
  }
}

TEST(RFC3339, RoundTripsEveryFractionLengthAndOffset) {
  // Covers positive and negative offsets, with and without minutes, up to one minute short of a
  // full day.
  for (int32_t offset : {0, 3600, -3600, 5 * 3600 + 45 * 60, -(23 * 3600 + 59 * 60)}) {
    for (int32_t nanos : {0, 100000000, 120000000, 123456789, 999999999, 1000}) {
      Time t = At(1766271661, nanos, offset);
      auto [text, err] = FormatRFC3339(t);
      ASSERT_FALSE(err);
      auto [back, perr] = ParseRFC3339(text);
      // Stops here on failure, as the comparison below would only repeat it.
      ASSERT_FALSE(perr) << text;
      EXPECT_EQ(back, t) << text;
    }
  }
}

TEST(ParseHTTPDate, ReadsRFC1123WithAZoneName) {
  struct Case {
    std::string text;
    bool ok;
    int64_t seconds;
  };
  // The zone must be there as capital letters but does not shift the time: the MST row gives the
  // seconds for 15:04:05 in UTC. The day needs two digits, so "2 Dec" is refused.
  const Case cases[] = {
      {"Sun, 20 Dec 2026 23:01:01 GMT", true, 1797807661},
      {"Mon, 02 Jan 2006 15:04:05 MST", true, 1136214245},
      {"Thu, 01 Jan 1970 00:00:00 UTC", true, 0},
      // The weekday name is not checked against the date, as in the usual parsers.
      {"Fri, 29 Feb 2024 12:00:00 GMT", true, 1709208000},
      {"Sun, 20 Dec 2026 23:01:01", false, 0},
      {"Sun, 20 Dec 2026 23:01:01 +0000", false, 0},
      {"Sunday, 20-Dec-26 23:01:01 GMT", false, 0},
      {"Sun Dec 20 23:01:01 2026", false, 0},
      {"Sun, 20 Dez 2026 23:01:01 GMT", false, 0},
      {"Sun, 2 Dec 2026 23:01:01 GMT", false, 0},
      {"Sun, 30 Feb 2026 23:01:01 GMT", false, 0},
      {"Sun, 20 Dec 2026 25:01:01 GMT", false, 0},
      {"Sun, 20 Dec 2026 23:01:01 gmt", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParseHTTPDate(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Message();
    // For refused texts only the error counts, so the seconds in those rows are not used.
    if (c.ok) {
      EXPECT_EQ(t.seconds, c.seconds) << c.text;
      EXPECT_EQ(t.nanos, 0);
      EXPECT_EQ(t.offsetSeconds, 0);
    }
  }
}

TEST(Now, CarriesTheLocalOffsetOfThisProcess) {
  // The zone applies to the whole process, and tzset makes the C library read it again. This one
  // is half an hour off the full hours and has no summer time, so the expected offset holds all
  // year.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Time t = Now();
  EXPECT_EQ(t.offsetSeconds, 5 * 3600 + 30 * 60);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_TRUE(t.After(Epoch()));
  auto [text, err] = FormatRFC3339(t);
  ASSERT_FALSE(err);
  // The offset takes up the last six characters, whatever the length of the fraction.
  EXPECT_EQ(text.substr(text.size() - 6), "+05:30");
  // Later tests in the same process should not see this zone, so the variable is removed and read
  // once more.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace morgenfeld::platform::codec
