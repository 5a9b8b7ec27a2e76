// The route kinds of the request metrics and the status the request log learns.
#include "internal/server/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/metrics/metrics.h"
#include "tests/support/recording_writer.h"
#include "web/resource.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace metrics = morgenfeld::platform::metrics;
namespace server = morgenfeld::server;
using morgenfeld::testing::RecordingWriter;
using server::RouteKind;

// A known file is Static with or without a language prefix, while an unknown one such as
// /css/missing.css is Redirect, as is a path without a known language. Under /en/images/ one name
// is an Image, even with a trailing slash; a deeper path is Static and the bare directory a Page.
TEST(RequestMetrics, RouteByThePathAsReceived) {
  const std::string hashedCss(morgenfeld::web::HashedAddress("/css/output.css"));
  // Without a differing hashed address, its row would only repeat the first one.
  ASSERT_NE(hashedCss, "/css/output.css");
  struct Case {
    std::string path;
    RouteKind want;
  } cases[] = {
      {"/css/output.css", RouteKind::Static},
      {"/robots.txt", RouteKind::Static},
      {hashedCss, RouteKind::Static},
      {"/de/css/output.css", RouteKind::Static},
      {"/sitemap.xml", RouteKind::Feed},
      {"/feed.xml", RouteKind::Feed},
      {"/de", RouteKind::Home},
      {"/en/", RouteKind::Home},
      {"/de/kueste", RouteKind::Page},
      {"/en/images/coast.jpg", RouteKind::Image},
      {"/en/images/", RouteKind::Page},
      {"/en/images/coast.jpg/", RouteKind::Image},
      {"/en/images/a/b.jpg", RouteKind::Static},
      {"/de/kueste/", RouteKind::Page},
      {"/de//kueste", RouteKind::Page},
      {"/de/a/b", RouteKind::Static},
      {"/", RouteKind::Redirect},
      {"/kueste", RouteKind::Redirect},
      {"/fr/kueste", RouteKind::Redirect},
      {"/css/missing.css", RouteKind::Redirect},
      {"*", RouteKind::Other},
  };
  server::RequestMetrics m;
  for (const Case& c : cases) {
    // Compared by name, so a failure prints readable kinds next to the path.
    EXPECT_EQ(server::KindName(m.Route(c.path)), server::KindName(c.want)) << c.path;
  }
}

// The status decides over the route where it tells more; every request lands in exactly one
// series.
TEST(RequestMetrics, CountsByKindAndCode) {
  // Four of the eight calls end under another kind or show that the status matters: the 301 on a
  // Static route is counted as redirect, the 400 on a Redirect route and the 404 on a Page route
  // as other, while the 304 stays static.
  server::RequestMetrics m;
  m.Count(RouteKind::Page, 200, std::chrono::microseconds(300));
  m.Count(RouteKind::Page, 200, std::chrono::milliseconds(3));
  m.Count(RouteKind::Page, 500, std::chrono::milliseconds(1));
  m.Count(RouteKind::Page, 404, std::chrono::milliseconds(1));
  m.Count(RouteKind::Redirect, 302, std::chrono::microseconds(10));
  m.Count(RouteKind::Static, 301, std::chrono::microseconds(10));
  m.Count(RouteKind::Redirect, 400, std::chrono::microseconds(10));
  m.Count(RouteKind::Static, 304, std::chrono::microseconds(10));
  metrics::Registry registry;
  m.Register(registry);
  const std::string page = registry.Write();
  // Buckets are cumulative. The three requests kept as page took 300us, 1ms and 3ms, so le=0.0005
  // holds 1, le=0.001 holds 2 because the bound is inclusive, and le=0.005 holds 3. The 404 also
  // took 1ms but is missing here, since it counts as other. The histogram of home is written even
  // with no requests.
  for (const char* line : {
           "morgenfeld_http_requests_total{kind=\"static\",code=\"304\"} 1\n",
           "morgenfeld_http_requests_total{kind=\"page\",code=\"200\"} 2\n",
           "morgenfeld_http_requests_total{kind=\"page\",code=\"500\"} 1\n",
           "morgenfeld_http_requests_total{kind=\"redirect\",code=\"301\"} 1\n",
           "morgenfeld_http_requests_total{kind=\"redirect\",code=\"302\"} 1\n",
           "morgenfeld_http_requests_total{kind=\"other\",code=\"400\"} 1\n",
           "morgenfeld_http_requests_total{kind=\"other\",code=\"404\"} 1\n",
           "morgenfeld_http_request_duration_seconds_bucket{kind=\"page\",le=\"0.0005\"} 1\n",
           "morgenfeld_http_request_duration_seconds_bucket{kind=\"page\",le=\"0.001\"} 2\n",
           "morgenfeld_http_request_duration_seconds_bucket{kind=\"page\",le=\"0.005\"} 3\n",
           "morgenfeld_http_request_duration_seconds_count{kind=\"page\"} 3\n",
           "morgenfeld_http_request_duration_seconds_count{kind=\"home\"} 0\n",
       }) {
    // Each expected line ends in a newline, so a count of 1 cannot match the start of 10.
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  size_t series = 0;
  // The leading newline ties a match to the start of a line, and the brace leaves out lines that
  // carry the name without labels.
  for (size_t at = page.find("\nmorgenfeld_http_requests_total{"); at != std::string::npos;
       at = page.find("\nmorgenfeld_http_requests_total{", at + 1)) {
    ++series;
  }
  // Seven is the number of counter lines expected above, so a further series, even one at zero,
  // would fail here.
  EXPECT_EQ(series, 7u) << page;
}

}  // namespace
