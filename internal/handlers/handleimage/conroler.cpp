#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;
namespace mlog = platform::log;

void Handler::getImage(http::ResponseWriter& w, const http::Request& r) const {
  const std::string uid = r.PathValue("uid");
  auto [bytes, contentType, err] = img->GetImage(r.ctx, uid);
  if (err) {
    mlog::Error("error wile serving image", {{"err", err}, {"uid", uid}});
    w.WriteHeader(500);
    return;
  }
  w.header().Add("Content-Type", contentType);
  // A client that went away is nobody's failure to report.
  (void)w.Write(bytes);
}

}  // namespace morgenfeld::handleimage
