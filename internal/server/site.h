// The one assembly of the public site: what both modes share is written here once, and each mode
// (registerOther, registerContent) only names its own parts.
#pragma once

#include <functional>
#include <memory>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/delivery/delivery.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::server {

// The parts of the site that a mode chooses.
struct SiteParts {
  // What the handlers refer to without keeping it alive themselves; kept as long as the site.
  std::shared_ptr<const void> owned;
  // Registers the mode's handlers on the site's router, behind the language layer: every HTML
  // page handler wrapped in `pages` (the delivery layer), the others as they are.
  std::function<void(platform::http::ServeMux& mux, const platform::http::Middleware& pages)>
      handlers;
  // Registers routes that answer before the language layer, on the path as it arrives; null
  // for none.
  std::function<void(platform::http::ServeMux& mux)> beforeLanguage;
  // The rule for methods in front of every route, the built-in files' included; null to leave
  // methods to the routers.
  platform::http::Middleware methods;
  // The options of the delivery layer around the HTML pages.
  platform::http::delivery::DeliveryOptions delivery;
  // Whether each answer names in Vary only what it depends on: "Accept-Language" the language
  // redirect alone, "HX-Request" the HTML pages alone (whose htmx fragments are private to the
  // client), "Accept-Encoding" what may be compressed. False: every answer carries the one Vary
  // of cacheMiddleware.
  bool exactVary = false;
  // Whether every page has one address: "/{lang}" answers 301 to "/{lang}/", and a longer path
  // keeps its trailing "/" past the language layer, for the mode's routes to send on to the
  // address without it.
  bool oneAddress = false;
};

// The handler for every path without a static route: the routes of `parts.beforeLanguage`, and
// for every other path the 45-second cache header (cacheMiddleware; with `parts.exactVary`
// without Vary) around the language layer around a router of the mode's handlers and the
// built-in files at "/" (with `parts.exactVary` varying by "Accept-Encoding" alone). Fails with the
// first route that could not be registered (logged where it failed). Call once, at start-up.
platform::errors::Result<platform::http::Handler> NewSiteHandler(const SiteParts& parts);

}  // namespace morgenfeld::server
