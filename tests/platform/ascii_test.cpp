/*
 * Checks byte-wise string helpers for trimming and for comparing without regard to case. The
 * tables concentrate on where the functions differ from each other and from the C library: which
 * bytes each trim removes, and that neither a NUL nor a byte above 127 gets special treatment.
 */
#include "internal/platform/strings/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace strings = morgenfeld::platform::strings;
using namespace std::string_view_literals;

namespace {

// Each trim strips its own set and nothing else: header values keep a CR or a vertical tab that
// XML text or C's isspace would drop.
TEST(Ascii, Trims) {
  // The sets grow from left to right: space and tab, then also CR and LF, then also vertical tab
  // and form feed. The sv suffix keeps the NUL bytes, at which a plain literal would be cut off.
  struct Case {
    std::string_view in, space, xml, ascii;
  } cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"gzip", "gzip", "gzip", "gzip"},
      {" \tgzip\t ", "gzip", "gzip", "gzip"},
      {"a b", "a b", "a b", "a b"},
      {"\r\n 200 \r\n", "\r\n 200 \r\n", "200", "200"},
      {"\v\fde\f\v", "\v\fde\f\v", "\v\fde\f\v", "de"},
      {"\n\t x \t\n", "\n\t x \t\n", "x", "x"},
      {"\0x\0"sv, "\0x\0"sv, "\0x\0"sv, "\0x\0"sv},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings::TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(strings::TrimXMLSpace(c.in), c.xml) << c.in;
    EXPECT_EQ(strings::TrimASCIISpace(c.in), c.ascii) << c.in;
  }
}

TEST(Ascii, Folding) {
  struct Case {
    std::string_view a, b;
    // The last two ask whether a starts or ends with b, not the reverse.
    bool equal, starts, ends;
  } cases[] = {
      {"", "", true, true, true},
      {"Host", "host", true, true, true},
      {"TRANSFER-ENCODING", "Transfer-Encoding", true, true, true},
      {"Hos", "Host", false, false, false},
      {"Hostname", "host", false, true, false},
      {"application/ld+JSON", "+json", false, false, true},
      {"Bearer token", "bearer ", false, true, false},
      {"br", "bR", true, true, true},
      // Only ASCII letters fold: "[" is "{" and "@" is "`" one bit apart, and UTF-8 bytes never.
      {"[", "{", false, false, false},
      {"@", "`", false, false, false},
      {"\xc3\x84", "\xc3\xa4", false, false, false},
      // Unlike strncasecmp, a NUL ends nothing.
      {"a\0b"sv, "A\0c"sv, false, false, false},
      {"a\0b"sv, "A\0B"sv, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Equality is tried both ways round, as the order of the arguments must not matter.
    EXPECT_EQ(strings::EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
    EXPECT_EQ(strings::StartsWithFold(c.a, c.b), c.starts) << c.a << " " << c.b;
    EXPECT_EQ(strings::EndsWithFold(c.a, c.b), c.ends) << c.a << " " << c.b;
  }
}

TEST(Ascii, CaseOfOneByte) {
  // Goes through all byte values, so those outside the letters are shown to come back unchanged.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    // The two cases lie 32 apart in ASCII: 'A' is 65 and 'a' is 97.
    EXPECT_EQ(strings::ToLower(c), upper ? static_cast<char>(c + 32) : c) << i;
    EXPECT_EQ(strings::ToUpper(c), lower ? static_cast<char>(c - 32) : c) << i;
  }
}

}  // namespace
