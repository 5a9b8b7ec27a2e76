#include "internal/platform/codec/duration.h"

#include <cstdint>

namespace morgenfeld::platform::codec {
namespace {

// `v` as a decimal number with `digits` fraction digits, trailing zeros of the fraction dropped.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned so that the most negative value still works.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string sign = n < 0 ? "-" : "";
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fixed(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return sign + Fixed(u, 6) + "ms";
  uint64_t secs = u / 1'000'000'000;
  std::string s = Fixed(u % 60'000'000'000, 9) + "s";
  if (secs < 60) return sign + s;
  uint64_t mins = secs / 60;
  if (mins < 60) return sign + std::to_string(mins) + "m" + s;
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
}

}  // namespace morgenfeld::platform::codec
