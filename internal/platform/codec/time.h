// Points in time with nanosecond precision and a zone offset, and their RFC 3339 and HTTP forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::codec {

// An instant plus the zone offset it is shown in. The zero value is January 1 of year 1,
// 00:00:00 UTC. Seconds are counted from the Unix epoch, so years far outside the 64-bit
// nanosecond range still fit.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offsetSeconds = 0;       // seconds east of UTC

  // Whether this instant lies strictly after `other` (offsets do not matter).
  bool After(const Time& other) const {
    return seconds != other.seconds ? seconds > other.seconds : nanos > other.nanos;
  }
  // Equal instant and equal offset.
  friend bool operator==(const Time&, const Time&) = default;
};

// The current time in the local zone offset of this process.
Time Now();

// The Unix epoch in UTC.
Time Epoch();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, none when zero), "Z" for
// offset zero, otherwise +hh:mm. An error when the year, in the time's own offset, lies outside
// 0 to 9999.
errors::Result<std::string> FormatRFC3339(const Time& t);

// Parses RFC 3339 with an optional fraction of any length up to nine digits; the offset is kept
// exactly. An error for anything else.
errors::Result<Time> ParseRFC3339(std::string_view text);

// Parses an HTTP date in the RFC 1123 form with a zone name ("Mon, 02 Jan 2006 15:04:05 GMT").
errors::Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace morgenfeld::platform::codec
