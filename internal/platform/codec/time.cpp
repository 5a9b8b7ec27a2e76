/*
 * Converts between points in time and their RFC 3339 and HTTP texts. A Time counts UTC seconds, so
 * formatting adds the offset, splits the sum into a day and a second of the day, and turns the day
 * into a calendar date. Both parsers run the other way: they check every field first and then hand
 * them to Make, which checks nothing itself and subtracts the offset. RFC 3339 text is read at
 * fixed positions, an HTTP date through a cursor that moves forward piece by piece.
 */
#include "internal/platform/codec/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace morgenfeld::platform::codec {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Rounds toward minus infinity where plain division rounds toward zero, so times before 1970 fall
// on the right day: second -1 gives day -1, which leaves 86399, or 23:59:59, as the second of that
// day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil), exact for
// every year a 64-bit day count can hold, unlike timegm.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, and taking that away gives day 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same eras of 400 years and 146097 days and the same years
// from March.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give 145999 / 365 = 399; the plain division would give 400, a year past the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year they were moved out of.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1 to 12, as it indexes the table; the parsers test the month before they call this.
int DaysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Writes `v` as exactly `width` decimal digits.
char* PutDigits(char* out, int64_t v, int width) {
  // Filled from the right, so short numbers get leading zeros and digits beyond `width` are lost.
  // `v` must not be negative, or the characters would not be digits.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

// A cursor over the text being parsed; every reader fails softly so one check ends a parse.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Moves the cursor and sets `out` only when all `width` characters are digits; a sign or a space
  // fails.
  bool Digits(int width, int& out) {
    if (pos_ + static_cast<size_t>(width) > text_.size()) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[pos_ + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(width);
    out = v;
    return true;
  }
  bool Literal(std::string_view lit) {
    // The cursor moves only past text that matched, so it never exceeds the text's size and substr
    // cannot throw.
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // One of `names` (three letters each); returns its index or -1.
  int Name(const std::string_view* names, int count) {
    for (int i = 0; i < count; ++i) {
      if (Literal(names[i])) return i;
    }
    return -1;
  }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads "HH:MM:SS" and checks the ranges.
bool ReadClock(Reader& r, int& h, int& m, int& s) {
  // Digits never gives a negative number, so the upper bounds are enough. A leap second, written
  // as 60, is refused.
  return r.Digits(2, h) && r.Literal(":") && r.Digits(2, m) && r.Literal(":") && r.Digits(2, s) &&
         h < 24 && m < 60 && s < 60;
}

// The number the two digits at `at` spell, or -1; `text` must hold them.
int TwoDigits(std::string_view text, size_t at) {
  // Unsigned, so a character below '0' wraps to a huge value and the single test against 10
  // rejects both sides.
  const unsigned tens = static_cast<unsigned char>(text[at]) - '0';
  const unsigned ones = static_cast<unsigned char>(text[at + 1]) - '0';
  return tens < 10 && ones < 10 ? static_cast<int>(tens * 10 + ones) : -1;
}

// Reads "." or "," and one to nine digits at `pos` as nanoseconds; absent fraction gives 0.
bool ReadFraction(std::string_view text, size_t& pos, int32_t& nanos) {
  nanos = 0;
  if (pos >= text.size() || (text[pos] != '.' && text[pos] != ',')) return true;
  ++pos;
  int digits = 0;
  int32_t scale = 1000000000;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (++digits > 9) return false;
    // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000000 and 5 * 10000000,
    // which is 250000000. With at most nine digits the sum stays below 1000000000 and fits 32
    // bits.
    scale /= 10;
    nanos += (text[pos] - '0') * scale;
    ++pos;
  }
  return digits > 0;
}

// Reads "Z", "z" or "+HH:MM" / "-HH:MM" at `pos` as an offset in seconds.
bool ReadZone(std::string_view text, size_t& pos, int32_t& offset) {
  offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
    return true;
  }
  // The length is tested first, since the reads at pos + 3 and in TwoDigits rely on six characters
  // being there.
  if (pos + 6 > text.size() || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':') {
    return false;
  }
  const int hours = TwoDigits(text, pos + 1);
  const int minutes = TwoDigits(text, pos + 4);
  if (hours < 0 || hours >= 24 || minutes < 0 || minutes >= 60) return false;
  // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800.
  offset = (text[pos] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  pos += 6;
  return true;
}

Time Make(int64_t year, int month, int day, int h, int m, int s, int32_t nanos, int32_t offset) {
  Time t;
  // The clock shows local time, so the offset comes off to reach UTC: 1970-01-01 01:00:00 at
  // +02:00 is 3600 - 7200 = -3600.
  t.seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + h * 3600 + m * 60 + s - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

errors::Error ParseError(std::string_view text, std::string_view layout) {
  // {:?} quotes and escapes the text, so control characters in bad input do not reach the message
  // raw.
  return errors::New(errors::Code::kInvalidInput,
                     fmt::format("parsing time {:?} as {:?}: cannot parse", text, layout));
}

}  // namespace

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  Time t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  // The offset in force at this very second, so it follows daylight saving time.
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Time Epoch() {
  Time t;
  // A default Time lies in year 1, so the epoch has to be set explicitly.
  t.seconds = 0;
  return t;
}

errors::Result<std::string> FormatRFC3339(const Time& t) {
  const int64_t local = t.seconds + t.offsetSeconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  // Checked before any digit is written, because PutDigits would cut a longer year to four digits.
  if (c.year < 0 || c.year > 9999) {
    return errors::New(errors::Code::kInvalidInput,
                       "Time.MarshalJSON: year outside of range [0,9999]");
  }
  const int offsetMinutes = t.offsetSeconds / 60;
  // The offset's hour has to fit 0 to 23: 86400 seconds give 24 and fail, while -86399 gives -23
  // and passes.
  if (offsetMinutes / 60 >= 24 || offsetMinutes / 60 <= -24) {
    return errors::New(errors::Code::kInvalidInput,
                       "Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  // The longest text takes 35 characters: 19 up to the seconds, 10 for the fraction and 6 for the
  // offset.
  std::array<char, 40> buf{};
  char* p = buf.data();
  p = PutDigits(p, c.year, 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, secOfDay / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, secOfDay / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, secOfDay % 60, 2);
  if (t.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    p = PutDigits(p, t.nanos, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    const int abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    *p++ = offsetMinutes < 0 ? '-' : '+';
    p = PutDigits(p, abs / 60, 2);
    *p++ = ':';
    p = PutDigits(p, abs % 60, 2);
  }
  return std::string(buf.data(), p);
}

// The layout is fixed up to the fraction, so its fields are read at their places: every cached
// file record carries one of these.
errors::Result<Time> ParseRFC3339(std::string_view text) {
  constexpr size_t kShortest = 20;  // "2006-01-02T15:04:05Z"
  // Twenty characters cover every fixed position read below, so the fields can be fetched before
  // any is checked.
  if (text.size() < kShortest) return ParseError(text, "2006-01-02T15:04:05Z07:00");
  const int century = TwoDigits(text, 0), yearOf = TwoDigits(text, 2);
  const int month = TwoDigits(text, 5), day = TwoDigits(text, 8);
  const int h = TwoDigits(text, 11), m = TwoDigits(text, 14), s = TwoDigits(text, 17);
  const int year = century * 100 + yearOf;
  size_t pos = 19;
  int32_t nanos = 0;
  int32_t offset = 0;
  // The order matters: the month is proven valid before DaysInMonth uses it, and the fraction
  // moves `pos` to where the zone starts. The last test refuses trailing text.
  const bool ok = century >= 0 && yearOf >= 0 && text[4] == '-' && month >= 1 && month <= 12 &&
                  text[7] == '-' && day >= 1 && day <= DaysInMonth(year, month) &&
                  text[10] == 'T' && h >= 0 && h < 24 && text[13] == ':' && m >= 0 && m < 60 &&
                  text[16] == ':' && s >= 0 && s < 60 && ReadFraction(text, pos, nanos) &&
                  ReadZone(text, pos, offset) && pos == text.size();
  if (!ok) return ParseError(text, "2006-01-02T15:04:05Z07:00");
  return Make(year, month, day, h, m, s, nanos, offset);
}

errors::Result<Time> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Reader r(text);
  int year = 0, day = 0, h = 0, m = 0, s = 0;
  int month = -1;
  // Name returns -1 for an unknown month, which becomes 0 here and fails. The weekday has to be
  // one of the names but is not compared with the date.
  bool ok = r.Name(kDays, 7) >= 0 && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") &&
            (month = r.Name(kMonths, 12) + 1) >= 1 && r.Literal(" ") && r.Digits(4, year) &&
            day >= 1 && day <= DaysInMonth(year, month) && r.Literal(" ") &&
            ReadClock(r, h, m, s) && r.Literal(" ");
  // The zone is a name such as GMT or CET; like the common parsers, a name is taken at offset 0.
  const std::string_view zone = ok ? r.Rest() : std::string_view();
  // Three to five capital letters; a numeric zone such as "+0100" fails.
  ok = ok && zone.size() >= 3 && zone.size() <= 5;
  for (char c : zone) ok = ok && c >= 'A' && c <= 'Z';
  if (!ok) return ParseError(text, "Mon, 02 Jan 2006 15:04:05 MST");
  return Make(year, month, day, h, m, s, 0, 0);
}

}  // namespace morgenfeld::platform::codec
