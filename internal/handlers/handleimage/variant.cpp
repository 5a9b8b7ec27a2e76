#include <string>

#include "internal/handlers/handleimage/handleimage.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;

std::optional<images::Variant> RequestedVariant(const http::Request& r) {
  if (r.url == nullptr || r.url->rawQuery.empty()) return std::nullopt;
  const auto query = http::ParseQuery(r.url->rawQuery);
  const auto [first, last] = query.equal_range("w");
  // One width, or the address names none: "?w=480&w=960" is not a choice to guess at.
  if (first == last || std::next(first) != last) return std::nullopt;
  std::string accept;
  for (const auto& value : r.header.Values("Accept")) {
    if (!accept.empty()) accept += ',';
    accept += value;
  }
  return images::VariantOf(first->second, accept);
}

}  // namespace morgenfeld::handleimage
