// The duration notation of log lines: 1.234567ms, 850µs, 312ns, 2.5s, 1m0s, 1h0m0s, 0s.
#pragma once

#include <chrono>
#include <string>

namespace morgenfeld::platform::codec {

// Writes a duration: under one second in the largest of ns, µs, ms that keeps the number at
// least 1, otherwise as hours, minutes and seconds with leading zero units left out. Negative
// spans get a leading "-". Never fails; safe from many threads.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace morgenfeld::platform::codec
