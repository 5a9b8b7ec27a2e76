#include <string>
#include <string_view>

#include "internal/components/images/media.h"
#include "internal/handlers/handleimage/answer.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;
namespace mlog = platform::log;

void Handler::getImage(http::ResponseWriter& w, const http::Request& r) const {
  const std::string uid = r.PathValue("uid");
  auto [image, err] = img->GetImage(r.ctx, uid);
  // The store's content type is taken as it stands, never guessed at from the bytes.
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (err) {
    mlog::Error("error wile serving image", {{"err", err}, {"uid", uid}});
    w.WriteHeader(500);
    return;
  }
  SendImage(w, r, image);
}

void SendImage(http::ResponseWriter& w, const http::Request& r, const images::Image& image) {
  w.header().Add("Content-Type", image.contentType);
  // An SVG image is a document that may hold scripts; whoever can write to the store's folder
  // could otherwise run one on the site's origin.
  const bool svg = images::IsSVG(image.contentType);
  if (svg) {
    w.header().Set("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  }
  Send(w, r, image.bytes, svg);
}

}  // namespace morgenfeld::handleimage
