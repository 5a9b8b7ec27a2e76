// The rule for names the site keeps to itself, shared by the page catalogue and the Markdown
// links that point at pages and images.
#pragma once

#include <string_view>

namespace morgenfeld::naming {

// Whether a name (a page folder, a file, one segment of a path) marks a draft or a hidden entry,
// which the site never publishes: it begins with "." or "_". Any thread may call it.
constexpr bool IsDraft(std::string_view name) {
  return name.starts_with('.') || name.starts_with('_');
}

}  // namespace morgenfeld::naming
