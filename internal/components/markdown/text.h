// Plain text for the page's title and description: whitespace collapsed, and a length limit
// that cuts at a word boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// `text` with every run of whitespace (space, tab, line feed, carriage return, form feed,
// vertical tab) made one space and none at either end.
std::string CollapseWhitespace(std::string_view text);

// `text` (valid UTF-8, collapsed) unchanged when it has at most `limit` characters (code
// points); otherwise cut after the last whole word that fits together with a following "…",
// which then ends it. A first word longer than that is cut inside, between two characters.
std::string Shorten(std::string_view text, std::size_t limit);

}  // namespace morgenfeld::markdown
