#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/platform/log/log.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::web::layouts {

namespace html = platform::html;
namespace mlog = platform::log;

namespace {

// One write call per line, so that lines of concurrent requests never interleave.
void writeStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, const html::Component& component,
            std::string_view cdnOrigin) {
  bool hasC = platform::http::ParseQuery(r.url->rawQuery).count("c") > 0;
  writeStdout(hasC ? "layout:  false\n" : "layout:  true\n");
  std::string hxRequest = r.header.Get("HX-Request");
  mlog::Debug("HX-Request", {{"value", hxRequest}});

  html::RenderContext rc{ctx};
  platform::errors::Error err =
      hxRequest == "true" ? html::Render(component, rc, w)
                          : html::Render(Base("hello", cdnOrigin), rc.WithChild(component), w);
  if (err) mlog::Error("error while rendering component", {{"err", err}, {"ctx", ctx.String()}});
}

}  // namespace morgenfeld::web::layouts
