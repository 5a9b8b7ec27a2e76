#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "internal/platform/encoding/encoding.h"

namespace {

using morgenfeld::platform::encoding::Coding;
using morgenfeld::platform::encoding::Name;
using morgenfeld::platform::encoding::Negotiate;

constexpr Coding kId = Coding::kIdentity;
constexpr Coding kBr = Coding::kBrotli;
constexpr Coding kGz = Coding::kGzip;

struct Case {
  std::vector<std::string> values;  // the Accept-Encoding field lines
  Coding want;
};

std::string Show(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += "[" + v + "]";
  return out.empty() ? "(no field)" : out;
}

TEST(Negotiate, PicksTheCodingTheClientPrefers) {
  const Case cases[] = {
      // No field, an empty one, blanks only: identity.
      {{}, kId},
      {{""}, kId},
      {{"  \t "}, kId},
      {{","}, kId},
      // One coding, both, brotli first at equal weight whatever the order.
      {{"gzip"}, kGz},
      {{"br"}, kBr},
      {{"gzip, deflate, br"}, kBr},
      {{"gzip, deflate, br, zstd"}, kBr},
      {{"br;q=1.0, gzip;q=1.0"}, kBr},
      {{"gzip;q=1, br;q=1"}, kBr},
      // Weights decide.
      {{"gzip;q=0.5, br;q=0.4"}, kGz},
      {{"gzip;q=0.4, br;q=0.5"}, kBr},
      {{"gzip;q=0.001, br;q=0.0"}, kGz},
      {{"br;q=0.999, gzip"}, kGz},
      // q=0 refuses.
      {{"br;q=0, gzip"}, kGz},
      {{"br;q=0"}, kId},
      {{"br;q=0.000, gzip;q=0."}, kId},
      {{"gzip;q=0, br;q=0"}, kId},
      // "*" stands for every coding not named.
      {{"*"}, kBr},
      {{"*;q=0.5"}, kBr},
      {{"br;q=0, *"}, kGz},
      {{"*, br;q=0, gzip;q=0"}, kId},
      {{"gzip;q=0.5, *;q=0.8"}, kBr},
      {{"br;q=0.2, *;q=0.3"}, kGz},
      {{"*;q=0"}, kId},
      {{"*;q=0, gzip"}, kGz},
      // Identity refused, but nothing else acceptable: still identity, there is no 406.
      {{"identity;q=0"}, kId},
      {{"identity;q=0, *;q=0"}, kId},
      {{"identity;q=0, br"}, kBr},
      // Identity named with a higher weight than any coding wins; at a tie the coding does.
      {{"identity;q=1, gzip;q=0.5"}, kId},
      {{"identity, gzip"}, kGz},
      {{"identity;q=0.5, br;q=0.5"}, kBr},
      {{"gzip;q=0.3, *;q=0.9, br;q=0.1"}, kId},
      {{"identity"}, kId},
      // Codings the server does not have change nothing.
      {{"deflate"}, kId},
      {{"compress, zstd;q=1, deflate"}, kId},
      {{"zstd, gzip;q=0.1"}, kGz},
      // x-gzip is gzip.
      {{"x-gzip"}, kGz},
      // Case does not matter, in names and in "q".
      {{"GZIP"}, kGz},
      {{"Br"}, kBr},
      {{"gzip;Q=0.5, BR;Q=0.4"}, kGz},
      {{"IDENTITY;q=1, gzip;q=0.5"}, kId},
      // Blanks around members, semicolons and parameters.
      {{"  gzip ;  q=0.5 ,\tbr\t;\tq=0.4  "}, kGz},
      {{"gzip , br ; q=0"}, kGz},
      // Several field lines are one list.
      {{"gzip", "br"}, kBr},
      {{"gzip;q=0.5", "br;q=0.4"}, kGz},
      {{"br;q=0", "gzip"}, kGz},
      {{"", "gzip"}, kGz},
      // A coding named twice keeps its first weight.
      {{"br;q=0, br"}, kId},
      {{"br", "br;q=0"}, kBr},
      // Malformed weights make the member void: the rest of the list still counts.
      {{"br;q=2, gzip"}, kGz},
      {{"br;q=1.5"}, kId},
      {{"br;q=1.001"}, kId},
      {{"br;q=0.1234, gzip;q=0.1"}, kGz},
      {{"br;q=.5, gzip;q=0.1"}, kGz},
      {{"br;q=-0, gzip;q=0.1"}, kGz},
      {{"br;q=, gzip;q=0.1"}, kGz},
      {{"br;q=abc, gzip;q=0.1"}, kGz},
      {{"br;q=0.5;q=0.6, gzip;q=0.1"}, kGz},
      {{"br;q= 0.5, gzip;q=0.1"}, kGz},
      // Other malformed members: no name, a bad name, a broken parameter.
      {{";q=1, gzip"}, kGz},
      {{"b r, gzip;q=0.1"}, kGz},
      {{"br;, gzip;q=0.1"}, kGz},
      {{"br;x, gzip;q=0.1"}, kGz},
      {{"br\"x\", gzip;q=0.1"}, kGz},
      // A malformed refusal is no refusal.
      {{"br;q=0x, br"}, kBr},
      // Parameters other than q are skipped.
      {{"br;level=5"}, kBr},
      {{"br;level=5;q=0, gzip"}, kGz},
      // Names that only contain a known one are other codings.
      {{"gzipx, xbr, brotli"}, kId},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Negotiate(c.values), c.want) << Show(c.values);
  }
}

TEST(Negotiate, ChoosesAmongTheOfferedCodingsOnly) {
  const std::array<Coding, 1> gzipOnly{kGz};
  const std::array<Coding, 1> brotliOnly{kBr};
  const std::array<Coding, 0> none{};
  EXPECT_EQ(Negotiate({"br, gzip;q=0.5"}, gzipOnly), kGz);
  EXPECT_EQ(Negotiate({"br"}, gzipOnly), kId);
  EXPECT_EQ(Negotiate({"*"}, gzipOnly), kGz);
  EXPECT_EQ(Negotiate({"gzip, br;q=0.1"}, brotliOnly), kBr);
  EXPECT_EQ(Negotiate({"br, gzip"}, none), kId);
  // Identity need not be offered: it is always there.
  EXPECT_EQ(Negotiate({"identity;q=0, br"}, none), kId);
}

TEST(Negotiate, NamesTheContentEncodingTokens) {
  EXPECT_EQ(Name(kBr), "br");
  EXPECT_EQ(Name(kGz), "gzip");
  EXPECT_EQ(Name(kId), "");
}

}  // namespace
