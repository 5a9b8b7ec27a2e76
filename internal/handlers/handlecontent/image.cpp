#include <optional>
#include <string>
#include <string_view>

#include "internal/components/images/images.h"
#include "internal/handlers/handlecontent/handlecontent.h"
#include "internal/handlers/handleimage/handleimage.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::handlecontent {

namespace errors = platform::errors;
namespace http = platform::http;
namespace mlog = platform::log;

namespace {

// How soon a client that got 503 for a smaller form may ask again: by then the resize it waited
// for has mostly ended, or the budget has room again.
constexpr std::string_view kRetryAfter = "5";

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

}  // namespace

bool Handler::unpublished(const platform::context::Context& ctx, std::string_view path) const {
  // The images of a page live in its folder: "/kueste/watt.jpg".
  if (!path.starts_with('/')) return false;
  const size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return false;
  auto [content, err] = pages_->GetPageContent(ctx, std::string(path.substr(1, slash - 1)));
  return err == page::ErrUnpublished;
}

void Handler::image(http::ResponseWriter& w, const http::Request& r) const {
  const std::string uid = r.PathValue("uid");
  w.header().Set("X-Content-Type-Options", "nosniff");
  auto [path, decodeErr] = images::PathFromUID(uid);
  if (decodeErr || page::IsPrivatePath(path) || unpublished(r.ctx, path)) {
    error(w, r, 404);
    return;
  }
  // Without a width, the original: never as stored, but without its metadata.
  const std::optional<images::Variant> variant = handleimage::RequestedVariant(r);
  auto [image, err] = images_->GetImage(r.ctx, uid, variant.value_or(images::Variant{}));
  if (errors::IsUnavailable(err)) {
    // Said plainly instead of a connection closed at the write deadline: the client knows it
    // may ask again, and no cache keeps the refusal.
    w.header().Set("Retry-After", kRetryAfter);
    w.header().Set("Cache-Control", "no-store");
    http::Error(w, "the image is being resized; try again shortly", 503);
    return;
  }
  if (err) {
    // A path not in its clean form names no file, and a file that is no image is no image of
    // that name: both are missing to the site, as a file the store does not have.
    const bool missing = errors::IsNotFound(err) || errors::IsInvalidInput(err);
    if (!missing) mlog::Error("error while serving image", {{"err", err}, {"uid", uid}});
    error(w, r, missing ? 404 : 500);
    return;
  }
  // The smaller form depends on what the browser takes, unless its address names the coding.
  if (variant && !variant->named) http::AddVary(w.header(), "Accept");
  // An address made for this version of the image names these bytes for good; any other keeps
  // the site's short lifetime, so that an old page's image still follows the store.
  if (!image.version.empty() && handleimage::RequestedVersion(r) == image.version) {
    w.header().Set("Cache-Control", std::string(kImmutable));
  }
  handleimage::SendImage(w, r, image);
}

}  // namespace morgenfeld::handlecontent
