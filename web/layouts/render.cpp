/*
 * Writes the component alone when the HX-Request header is exactly "true", as htmx swaps such a
 * fragment into a page already loaded, and otherwise the Base document with the component as its
 * child.
 */
#include <string_view>

#include "internal/platform/log/log.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;
namespace mlog = platform::log;

void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, const html::Component& component,
            std::string_view cdnOrigin) {
  // The key's presence decides, so "c=0" logs false too; what is rendered does not depend on it.
  bool hasC = platform::http::ParseQuery(r.url->rawQuery).count("c") > 0;
  mlog::WriteStdout(hasC ? "layout:  false\n" : "layout:  true\n");
  std::string hxRequest = r.header.Get("HX-Request");
  mlog::Debug("HX-Request", {{"value", hxRequest}});

  html::RenderContext rc{ctx};
  platform::errors::Error err =
      hxRequest == "true" ? html::Render(component, rc, w)
                          : html::Render(Base("hello", cdnOrigin), rc.WithChild(component), w);
  if (err) mlog::Error("error while rendering component", {{"err", err}, {"ctx", ctx.String()}});
}

}  // namespace morgenfeld::web::layouts
