#include <map>
#include <optional>
#include <string>

#include "internal/handlers/handleimage/handleimage.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;

namespace {

// The one value of `key` in `query`; nothing when it is missing or given more than once:
// "?w=480&w=960" is not a choice to guess at.
std::optional<std::string> OneValue(const std::multimap<std::string, std::string>& query,
                                    const std::string& key) {
  const auto [first, last] = query.equal_range(key);
  if (first == last || std::next(first) != last) return std::nullopt;
  return first->second;
}

std::multimap<std::string, std::string> QueryOf(const http::Request& r) {
  if (r.url == nullptr || r.url->rawQuery.empty()) return {};
  return http::ParseQuery(r.url->rawQuery);
}

}  // namespace

std::optional<images::Variant> RequestedVariant(const http::Request& r) {
  const auto query = QueryOf(r);
  const std::optional<std::string> w = OneValue(query, "w");
  if (!w) return std::nullopt;
  const std::optional<std::string> f = OneValue(query, "f");
  // "f" names a coding or the address is not one of a form: "?w=480&f=" is not "?w=480".
  if (query.contains("f") && (!f || f->empty())) return std::nullopt;
  std::string accept;
  for (const auto& value : r.header.Values("Accept")) {
    if (!accept.empty()) accept += ',';
    accept += value;
  }
  return images::VariantOf(*w, f.value_or(""), accept);
}

std::string RequestedVersion(const http::Request& r) {
  return OneValue(QueryOf(r), "v").value_or("");
}

}  // namespace morgenfeld::handleimage
