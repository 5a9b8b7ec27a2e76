// The ids of a page's headings, for links to a part of the page ("#zweiter-abschnitt"). Plain
// functions over text and a per-page set; thread-safe as long as each page has its own set.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// The id of a heading whose plain text is `text` (UTF-8; invalid bytes are dropped): each letter,
// mark and number (Unicode categories L, M, N) in lower case, "-" and "_" as they are, each run
// of whitespace, "-" or separators as one "-", everything else (punctuation, symbols) left out,
// and no "-" at either end. "Zweiter Abschnitt" -> "zweiter-abschnitt", "Über uns!" ->
// "über-uns", "C++ & Rust" -> "c-rust". A heading with nothing left gets "abschnitt". An id that
// would be "fn" or "fnref" or begin with "fn-" or "fnref-" (the footnotes' own ids, also once
// PageIDs numbers it) begins with "h-" before it.
std::string HeadingID(std::string_view text);

// The ids given out on one page: each one once. The ids of the page's own frame ("site-header",
// the layout's header that fragments replace by id) count as given out from the start.
class PageIDs {
 public:
  PageIDs();
  // `id` when the page has no such id yet, else the first of `id`-1, `id`-2, ... it has not;
  // the result counts as given out from then on.
  std::string Unique(const std::string& id);

 private:
  std::set<std::string, std::less<>> taken_;
};

}  // namespace morgenfeld::markdown
