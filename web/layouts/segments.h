// What the layouts of both site modes share: the request path as segments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morgenfeld::web::layouts {

// `path` split at every "/" ("de/abc" -> {"de", "abc"}; "" -> {""}), the form in which the
// translation service takes a path. Thread-safe.
inline std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos;) {
    parts.emplace_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  parts.emplace_back(path);
  return parts;
}

}  // namespace morgenfeld::web::layouts
