#include "internal/platform/codec/duration.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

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

namespace {

// The units of the notation with their length in nanoseconds.
constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at the front of `text` into `value`, dropping those that no longer change a
// 64-bit fraction; false when there are none. `scale` gets 10 to the count of digits kept.
bool TakeDigits(std::string_view& text, uint64_t& value, uint64_t& scale, bool& overflow) {
  size_t n = 0;
  for (; n < text.size() && IsDigit(text[n]); ++n) {
    const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
    scale *= 10;
  }
  text.remove_prefix(n);
  return n > 0;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [original] {
    return errors::New(errors::Code::kInvalidInput,
                       fmt::format("time: invalid duration \"{}\"", original));
  };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  // The sum in nanoseconds, unsigned so that the most negative span still fits.
  uint64_t total = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  while (!text.empty()) {
    uint64_t whole = 0, fraction = 0, scale = 1, ignored = 1;
    bool overflow = false, fractionOverflow = false;
    const bool haveWhole = TakeDigits(text, whole, ignored, overflow);
    bool haveFraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      haveFraction = TakeDigits(text, fraction, scale, fractionOverflow);
    }
    if ((!haveWhole && !haveFraction) || overflow) return invalid();
    size_t unitEnd = 0;
    while (unitEnd < text.size() && text[unitEnd] != '.' && !IsDigit(text[unitEnd])) ++unitEnd;
    const std::string_view unit = text.substr(0, unitEnd);
    if (unit.empty()) {
      return errors::New(errors::Code::kInvalidInput,
                         fmt::format("time: missing unit in duration \"{}\"", original));
    }
    text.remove_prefix(unitEnd);
    uint64_t length = 0;
    for (const auto& [name, nanos] : kUnits) {
      if (name == unit) length = nanos;
    }
    if (length == 0) {
      return errors::New(
          errors::Code::kInvalidInput,
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, original));
    }
    if (whole > limit / length) return invalid();
    uint64_t span = whole * length;
    // The fraction's nanoseconds, computed in long double: at most 19 digits are kept.
    span +=
        static_cast<uint64_t>(static_cast<long double>(fraction) *
                              static_cast<long double>(length) / static_cast<long double>(scale));
    if (span > limit || total > limit - span) return invalid();
    total += span;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace morgenfeld::platform::codec
