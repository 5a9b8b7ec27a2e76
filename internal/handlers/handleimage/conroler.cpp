#include <strings.h>

#include <string>
#include <string_view>

#include "internal/handlers/handleimage/answer.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;
namespace mlog = platform::log;

namespace {

// An SVG image is a document that may hold scripts; whoever can write to the store's folder could
// otherwise run one on the site's origin.
bool IsSVG(std::string_view contentType) {
  constexpr std::string_view kSVG = "image/svg+xml";
  if (contentType.size() < kSVG.size() ||
      strncasecmp(contentType.data(), kSVG.data(), kSVG.size()) != 0) {
    return false;
  }
  return contentType.size() == kSVG.size() || contentType[kSVG.size()] == ';' ||
         contentType[kSVG.size()] == ' ';
}

}  // namespace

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
  const bool svg = IsSVG(image.contentType);
  if (svg) {
    w.header().Set("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  }
  Send(w, r, image.bytes, svg);
}

}  // namespace morgenfeld::handleimage
