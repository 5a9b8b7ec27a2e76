/*
 * Walks a path segment by segment and returns the reason for the first one that cannot be a name.
 */
#include "internal/filesystem/names.h"

namespace morgenfeld::filesystem {

std::string InvalidName(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // In the last segment slash is npos, so substr takes the whole rest.
    const std::string_view segment = path.substr(0, slash);
    if (segment.size() > MaxNameBytes) {
      return "a name longer than " + std::to_string(MaxNameBytes) + " bytes";
    }
    if (segment.find('\0') != std::string_view::npos) return "a name with a NUL byte";
    if (segment == "." || segment == "..") return "a dot segment";
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return {};
}

}  // namespace morgenfeld::filesystem
