// The request metrics of the public site: requests by route kind and status, and how long their
// handlers took, counted in the request-log layer.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/metrics/metrics.h"

namespace morgenfeld::server {

// What a request asked for, the "kind" label of the request metrics: a built-in file, a home
// page, a content page, an image, the sitemap or feed, a redirect (the language redirect, or a
// router's to a clean path), or anything else (404s and 405s among them).
enum class RouteKind { Static, Home, Page, Image, Feed, Redirect, Other };

// The label value of `kind`: "static", "home", "page", "image", "feed", "redirect", "other".
std::string_view KindName(RouteKind kind);

// The counters. Route and Count are safe from many threads and cost no lock: each thread counts
// into cache lines of its own.
class RequestMetrics {
 public:
  // Over the paths of the built-in file set (plain and hashed) and the supported languages.
  RequestMetrics();

  // The route a request takes by its URL path as received (before the language layer strips
  // the prefix): a built-in file's path is Static; "/sitemap.xml" and "/feed.xml" are Feed;
  // below a language prefix (empty segments skipped, as the language layer does) nothing is
  // Home, one segment Page, "images/NAME" Image and more Static (the built-in files the site
  // serves there); a path without one is Redirect.
  RouteKind Route(std::string_view path) const;
  // Counts one request that took `route` and was answered with `status` after `took`. Its kind
  // is Redirect for the statuses 301, 302, 303, 307 and 308, Other for 404 and 405 and for a
  // Redirect route answered otherwise, and `route` for the rest.
  void Count(RouteKind route, int status, std::chrono::nanoseconds took);

  // Adds "morgenfeld_http_requests_total" {kind, code} (the pairs seen so far) and
  // "morgenfeld_http_request_duration_seconds" {kind} (every kind) to `registry`, which reads
  // these counters and must not outlive them.
  void Register(platform::metrics::Registry& registry) const;

 private:
  static constexpr int kLowestCode = 100;
  static constexpr int kCodes = 900;  // 100 to 999, the statuses the server sends
  static constexpr size_t kKinds = 7;

  std::vector<std::string> files_;      // sorted
  std::vector<std::string> languages_;  // sorted
  platform::metrics::CounterTable byCode_{kKinds * kCodes};
  std::array<platform::metrics::Histogram, kKinds> durations_;
};

}  // namespace morgenfeld::server
