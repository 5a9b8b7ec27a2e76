// The heading id rule and the ids of one page, against text as authors write headings.
#include <gtest/gtest.h>

#include "internal/components/markdown/anchors.h"

namespace morgenfeld::markdown {
namespace {

TEST(HeadingID, FollowsTheRule) {
  const struct {
    const char* heading;
    const char* id;
  } cases[] = {
      {"Zweiter Abschnitt", "zweiter-abschnitt"},
      {"Über uns!", "über-uns"},
      {"C++ & Rust", "c-rust"},
      {"  Viel \t  Raum  ", "viel-raum"},
      {"snake_case und kebab-case", "snake_case-und-kebab-case"},
      {"a - b -- c", "a-b-c"},
      {"Straße ÄÖÜ", "straße-äöü"},
      {"Ελληνικά Λέξη", "ελληνικά-λέξη"},
      {"日本語 テキスト", "日本語-テキスト"},
      {"„Zitat“ – Gedanke…", "zitat-gedanke"},
      {"2024: Rückblick", "2024-rückblick"},
      {"Hallo 👋 Welt", "hallo-welt"},
      {"<script>alert(1)</script>", "scriptalert1script"},
      {"\"onmouseover='x'", "onmouseoverx"},
      {"a\xff\xfe"
       "b",
       "ab"},
      {"", "abschnitt"},
      {"!!! ???", "abschnitt"},
      {"Fn 1", "h-fn-1"},
      {"fnref-2", "h-fnref-2"},
      {"fnord", "fnord"},
      {"Fn", "h-fn"},
      {"FnRef", "h-fnref"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadingID(c.heading), c.id) << c.heading;
}

TEST(PageIDs, NumbersRepeatsAndNeverGivesAnIdTwice) {
  PageIDs ids;
  EXPECT_EQ(ids.Unique("teil"), "teil");
  EXPECT_EQ(ids.Unique("teil"), "teil-1");
  EXPECT_EQ(ids.Unique("teil"), "teil-2");
  EXPECT_EQ(ids.Unique("teil-1"), "teil-1-1");
  EXPECT_EQ(ids.Unique("anders"), "anders");
  // The layout's header is replaced by its id; a heading "Site Header" must not take it.
  EXPECT_EQ(ids.Unique("site-header"), "site-header-1");
}

}  // namespace
}  // namespace morgenfeld::markdown
