// The duration notation of log lines and settings: 1.234567ms, 850µs, 312ns, 2.5s, 1m0s, 1h0m0s,
// 0s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::codec {

// Writes a duration: under one second in the largest of ns, µs, ms that keeps the number at
// least 1, otherwise as hours, minutes and seconds with leading zero units left out. Negative
// spans get a leading "-". Never fails; safe from many threads.
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration: an optional sign, then one or more decimal numbers (a fraction allowed), each
// followed by its unit, ns, us (or µs), ms, s, m or h: "5h", "1h30m", "1.5s", "-2m", "300ms";
// "0" alone is zero. Fails for anything else and for spans beyond about 292 years
// ("time: invalid duration \"5 h\"", "time: missing unit in duration \"5\"",
// "time: unknown unit \"d\" in duration \"1d\""). Safe from many threads.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace morgenfeld::platform::codec
