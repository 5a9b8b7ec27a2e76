#include "internal/platform/codec/duration.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace morgenfeld::platform::codec {
namespace {

void AppendDecimal(std::string& out, uint64_t v) {
  std::array<char, 20> digits;
  out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr);
}

// Appends `v` as a decimal number with `digits` fraction digits, trailing zeros of the fraction
// dropped.
void AppendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  AppendDecimal(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::array<char, 20> fraction;
  for (int i = digits - 1; i >= 0; --i, frac /= 10) {
    fraction[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  }
  size_t size = static_cast<size_t>(digits);
  while (fraction[size - 1] == '0') --size;
  out.push_back('.');
  out.append(fraction.data(), size);
}

}  // namespace

// Written into one string: every request's log line carries a duration.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned so that the most negative value still works.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out.push_back('-');
  if (u < 1'000) {
    AppendDecimal(out, u);
    return out.append("ns");
  }
  if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    return out.append("\u00b5s");
  }
  if (u < 1'000'000'000) {
    AppendFixed(out, u, 6);
    return out.append("ms");
  }
  const uint64_t mins = u / 60'000'000'000;
  if (mins >= 60) {
    AppendDecimal(out, mins / 60);
    out.push_back('h');
  }
  if (mins > 0) {
    AppendDecimal(out, mins % 60);
    out.push_back('m');
  }
  AppendFixed(out, u % 60'000'000'000, 9);
  return out.append("s");
}

}  // namespace morgenfeld::platform::codec
