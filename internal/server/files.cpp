#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/server/content.h"
#include "internal/server/server.h"
#include "web/resource.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// The robots file of the site at `origin`: everything may be read, and the sitemap lists it.
std::string robotsText(std::string_view origin) {
  std::string text = "User-agent: *\nAllow: /\nSitemap: ";
  text.append(origin).append("/sitemap.xml\n");
  return text;
}

// "/robots.txt" served from `text` by the file server, with its type, validators and ranges.
http::Handler robotsFile(std::string text) {
  auto bytes = std::make_shared<const std::string>(std::move(text));
  http::FileTree::Entry root{".", true, {}, {}};
  root.children.push_back({"robots.txt", false, *bytes, {}});
  http::Handler files =
      http::FileServer(http::FileTree(std::make_shared<const http::FileTree::Entry>(root)));
  return [bytes, files = std::move(files)](http::ResponseWriter& w, const http::Request& r) {
    files(w, r);
  };
}

// The built-in icon at the address browsers ask for without a link: the same bytes, type and
// forms as at "/favicon.png". The request keeps its own path for the request log.
http::Handler faviconFile() {
  return [files = web::StaticFiles()](http::ResponseWriter& w, const http::Request& r) {
    http::Request icon = r;
    icon.url = std::make_shared<http::URL>();
    icon.url->path = "/favicon.png";
    files(w, icon);
  };
}

}  // namespace

StaticRoutes contentStatic(const Settings& settings) {
  StaticRoutes routes;
  routes.vary = kFilesVary;
  const http::Middleware daily = cacheMiddleware(24h, kFilesVary);
  routes.files["/robots.txt"] = daily(robotsFile(robotsText(settings.siteOrigin)));
  routes.files["/favicon.ico"] = daily(faviconFile());
  return routes;
}

}  // namespace morgenfeld::server
