/*
 * Exercises two header helpers directly, with no server running: NoneMatch, which decides whether
 * a request's If-None-Match covers a tag, and AddVary, which names a header in Vary unless it is
 * covered already. Each string in a table row becomes one header line, so rows cover both comma
 * lists and repeated lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/http.h"

namespace morgenfeld::platform::http {
namespace {

TEST(ETag, NoneMatchByWeakComparisonAcrossListsAndLines) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{}, false},
      {{"\"abc\""}, true},
      {{"W/\"abc\""}, true},
      {{"\"x\", \"abc\""}, true},
      {{"\"x\",\"abc\""}, true},
      {{" , \"x\" ,, W/\"abc\" "}, true},
      {{"\"x\"", "\"abc\""}, true},
      {{"*"}, true},
      {{"\"x\""}, false},
      {{"abc"}, false},
      {{"\"ABC\""}, false},
      {{"\"ab\""}, false},
      {{"\"x\" junk, \"abc\""}, false},
      {{"w/\"abc\""}, false},
      {{"\"ab c\""}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    Request r;
    // A malformed member spoils what follows it: `"x" junk, "abc"` does not match although the tag
    // comes next.
    for (const std::string& v : c.values) r.header.Add("If-None-Match", v);
    SCOPED_TRACE(c.values.empty() ? "none" : c.values[0]);
    EXPECT_EQ(NoneMatch(r, tag), c.want);
  }
  // Without a tag of its own only "*" matches.
  Request star;
  star.header.Add("If-None-Match", "*");
  EXPECT_TRUE(NoneMatch(star, ""));
  // Here the header holds a quoted empty tag, two characters long, which must not equal the empty
  // string that stands for no tag.
  Request empty;
  empty.header.Add("If-None-Match", "\"\"");
  EXPECT_FALSE(NoneMatch(empty, ""));
}

TEST(ETag, AddVaryOnce) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {{}, {"Accept-Encoding"}},
      {{"HX-Request,Accept-Language,Accept-Encoding"},
       {"HX-Request,Accept-Language,Accept-Encoding"}},
      {{"accept-encoding"}, {"accept-encoding"}},
      {{"HX-Request"}, {"HX-Request", "Accept-Encoding"}},
      {{"Accept", " Accept-Encoding "}, {"Accept", " Accept-Encoding "}},
      {{"*"}, {"*"}},
      {{"Accept-Encodings"}, {"Accept-Encodings", "Accept-Encoding"}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const std::string& v : c.before) h.Add("Vary", v);
    AddVary(h, "Accept-Encoding");
    // Whole lines are compared, so a covered name must leave spelling and blanks untouched, and a
    // new one gets its own line.
    EXPECT_EQ(h.Values("Vary"), c.after) << (c.before.empty() ? "none" : c.before[0]);
  }
}

}  // namespace
}  // namespace morgenfeld::platform::http
