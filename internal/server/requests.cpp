/*
 * Sorts requests into kinds and counts them in two steps: the path alone gives a route before the
 * handlers run, then the status can override that route once they return. The path and language
 * lists are built and sorted during construction and only searched afterwards. Counts land in one
 * flat table of kind and code, durations in a histogram per kind, and the registered callbacks
 * read both back.
 */
#include "internal/server/requests.h"

#include <algorithm>
#include <string>

#include "internal/components/translate/translate.h"
#include "internal/platform/errors/errors.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace metrics = platform::metrics;

namespace {

// Indexed by the numeric value of RouteKind, so the order must follow the enum's; a kind added
// there needs a name here and a larger kKinds.
constexpr std::string_view kKindNames[] = {"static", "home",     "page", "image",
                                           "feed",   "redirect", "other"};

// Upper bounds for a server that answers most requests within a millisecond.
metrics::Histogram durationHistogram() {
  return metrics::Histogram(
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
}

// Walked paths get a leading slash to match request paths; without a file set only the hashed
// addresses are listed.
std::vector<std::string> builtInPaths() {
  std::vector<std::string> paths = web::HashedAddresses();
  const std::optional<http::FileTree> files = web::GetStaticFS();
  if (files) {
    // The walker never fails, so neither does the walk.
    (void)files->Walk(
        [&](std::string_view path, const http::FileTree::Entry& entry) -> platform::errors::Error {
          if (!entry.isDir) paths.push_back("/" + std::string(path));
          return {};
        });
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> supportedLanguages() {
  std::vector<std::string> languages = translate::New().SupportedLanguages();
  std::sort(languages.begin(), languages.end());
  return languages;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Needs `sorted` in ascending order; otherwise the binary search can miss an item that is there.
template <class List>
bool holds(const List& sorted, std::string_view item) {
  return std::binary_search(sorted.begin(), sorted.end(), item);
}

}  // namespace

std::string_view KindName(RouteKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

RequestMetrics::RequestMetrics()
    : files_(builtInPaths()),
      languages_(supportedLanguages()),
      durations_{durationHistogram(), durationHistogram(), durationHistogram(), durationHistogram(),
                 durationHistogram(), durationHistogram(), durationHistogram()} {}

RouteKind RequestMetrics::Route(std::string_view path) const {
  // Comes first because a built-in path outside any language prefix would otherwise end up as
  // Redirect below.
  if (holds(files_, path)) return RouteKind::Static;
  if (path == "/sitemap.xml" || path == "/feed.xml") return RouteKind::Feed;
  if (path.empty() || path.front() != '/') return RouteKind::Other;
  // The first segments as the language layer sees them (empty ones do not count); a fourth
  // only tells that there are more.
  std::string_view segments[4];
  size_t count = 0;
  // With "en" supported, "//en/images/a.png" yields "en", "images", "a.png" and so Image; "/en/"
  // yields one segment and so Home.
  for (std::string_view rest = path; !rest.empty() && count < 4;) {
    const size_t slash = rest.find('/');
    if (slash != 0) segments[count++] = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (count == 0 || !holds(languages_, segments[0])) return RouteKind::Redirect;
  if (count == 1) return RouteKind::Home;
  if (count == 2) return RouteKind::Page;
  if (count == 3 && segments[1] == "images") return RouteKind::Image;
  return RouteKind::Static;
}

void RequestMetrics::Count(RouteKind route, int status, std::chrono::nanoseconds took) {
  RouteKind kind = route;
  if (isRedirect(status)) {
    kind = RouteKind::Redirect;
  } else if (status == 404 || status == 405 || route == RouteKind::Redirect) {
    kind = RouteKind::Other;
  }
  const size_t k = static_cast<size_t>(kind);
  // Keeps the index inside the kind's own row: an unclamped 1000 would land one cell past its end.
  const int code = std::clamp(status, kLowestCode, kLowestCode + kCodes - 1);
  // Row times width plus offset: Page (2) with status 200 goes to 2 * 900 + 100 = 1900.
  byCode_.At(k * kCodes + size_t(code - kLowestCode)).Add();
  // Seconds, the unit of the histogram bounds: 3 ms is observed as 0.003.
  durations_[k].Observe(std::chrono::duration<double>(took).count());
}

void RequestMetrics::Register(metrics::Registry& registry) const {
  registry.Add("morgenfeld_http_requests_total",
               "Requests of the public site by route kind and status code.", metrics::Type::Counter,
               [this](metrics::Family& f) {
                 // Undoes the index from Count: 1900 / 900 is 2, "page", and 1900 % 900 is 100,
                 // code 200.
                 byCode_.ForEach([&](size_t i, uint64_t value) {
                   const std::string code = std::to_string(kLowestCode + int(i % kCodes));
                   f.Add({{"kind", kKindNames[i / kCodes]}, {"code", code}}, double(value));
                 });
               });
  registry.Add("morgenfeld_http_request_duration_seconds",
               "Time the public site's handlers took, from the request's header to their return, "
               "by route kind.",
               metrics::Type::Histogram, [this](metrics::Family& f) {
                 for (size_t k = 0; k < kKinds; ++k) {
                   f.Add({{"kind", kKindNames[k]}}, durations_[k].Read());
                 }
               });
}

}  // namespace morgenfeld::server
