// Which smaller form of an image a request asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/handleimage/handleimage.h"

namespace morgenfeld::handleimage {
namespace {

namespace http = platform::http;
using images::Format;

TEST(RequestedVariant, FromTheQueryAndAccept) {
  struct Case {
    const char* query;
    std::vector<std::string> accept;
    // Empty when the query asks for no variant; the format of such a row is then not compared.
    std::optional<int> width;
    Format format;
    // True when the query itself gives the format through f, which then wins over Accept:
    // "w=720&f=webp" yields webp although only JPEG is accepted.
    bool named = false;
  };
  // A width that is missing, empty, zero or given twice yields no variant, and so does an f that
  // is empty, repeated or "png". Without f, Accept decides: AVIF before WebP, a format with q=0 is
  // passed over, and JPEG is the fallback.
  const Case cases[] = {
      {"w=480", {"image/avif,image/webp,*/*"}, 480, Format::avif},
      {"w=480", {"image/avif;q=0", "image/webp"}, 480, Format::webp},
      {"w=960", {}, 960, Format::jpeg},
      {"w=1600", {"image/png", "image/webp"}, 1600, Format::webp},  // two field lines
      {"x=1&w=480", {"image/webp"}, 480, Format::webp},
      {"w=%34%38%30", {"image/webp"}, 480, Format::webp},  // the decoded value counts
      {"", {"image/webp"}, std::nullopt, Format::webp},
      {"w=", {"image/webp"}, std::nullopt, Format::webp},
      {"w=481", {"image/webp"}, 481, Format::webp},  // whether it is offered is the service's
      {"v=0123456789&w=1200&f=jpeg", {"image/webp"}, 1200, Format::jpeg, true},
      {"w=720&f=webp", {"image/jpeg"}, 720, Format::webp, true},
      {"w=480&f=png", {"image/webp"}, std::nullopt, Format::webp},
      {"w=480&f=jpeg&f=webp", {"image/webp"}, std::nullopt, Format::webp},
      {"w=480&f=", {"image/webp"}, std::nullopt, Format::webp},
      {"f=jpeg", {"image/webp"}, std::nullopt, Format::webp},
      {"w=0", {"image/webp"}, std::nullopt, Format::webp},
      {"w=480&w=960", {"image/webp"}, std::nullopt, Format::webp},
      {"width=480", {"image/webp"}, std::nullopt, Format::webp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r;
    r.method = "GET";
    // Set undecoded, so "%34%38%30" has to be turned into 480 by the code under test.
    r.url->rawQuery = c.query;
    for (const std::string& value : c.accept) r.header.Add("Accept", value);
    const std::optional<images::Variant> v = RequestedVariant(r);
    // Has to be an ASSERT: past it, a present v means that c.width may be dereferenced too.
    ASSERT_EQ(v.has_value(), c.width.has_value());
    if (!v) continue;
    EXPECT_EQ(v->width, *c.width);
    EXPECT_EQ(v->format, c.format);
    EXPECT_EQ(v->named, c.named);
  }
}

// A repeated v counts as none: "v=1&v=2" gives the same empty string as a query without v.
TEST(RequestedVersion, TheOneValueOfV) {
  const std::pair<const char*, const char*> cases[] = {
      {"v=0123456789&w=480", "0123456789"},
      {"w=480&v=abc", "abc"},
      {"w=480", ""},
      {"v=1&v=2", ""},
      {"", ""},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    http::Request r;
    r.url->rawQuery = query;
    EXPECT_EQ(RequestedVersion(r), want);
  }
}

}  // namespace
}  // namespace morgenfeld::handleimage
