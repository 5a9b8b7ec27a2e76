/*
 * Assembles the placeholder site's parts: the page catalogue is built at once over the store,
 * while the handlers are registered later, when the returned closure is called with a mux.
 */
#include <memory>

#include "internal/components/images/images.h"
#include "internal/components/page/page.h"
#include "internal/handlers/handlehome/handlehome.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/server/server.h"

namespace morgenfeld::server {

namespace http = platform::http;

SiteParts registerOther(const Settings& settings, std::shared_ptr<const filesystem::FS> store) {
  // The home handlers refer to the catalogue, so the site keeps it alive.
  auto pages = std::make_shared<const page::Service>(page::New(store, settings.placeholderOrigin));
  handlehome::Origins origins{settings.cdnOrigin, settings.placeholderOrigin};
  SiteParts parts;
  parts.owned = pages;
  // Captures by value, so the closure stays usable after this call's locals are gone.
  parts.handlers = [pages, origins, store](http::ServeMux& mux, const http::Middleware& wrap) {
    handlehome::New(mux, *pages, origins, wrap);
    handleimage::New(mux, images::New(store));
  };
  return parts;
}

}  // namespace morgenfeld::server
