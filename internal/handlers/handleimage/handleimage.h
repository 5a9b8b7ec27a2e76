// The image endpoint: "GET /images/{uid}" answers with the image's bytes and content type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/components/images/derive.h"
#include "internal/components/images/images.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::handleimage {

// The endpoint's view of the image service. Implementations must allow calls from many threads.
class imageService {
 public:
  virtual ~imageService() = default;
  // The image's bytes and content type, or an error.
  virtual platform::errors::Result<images::Image> GetImage(const platform::context::Context& ctx,
                                                           const std::string& uid) const = 0;
};

// An imageService over a copy of any service S with GetImage(ctx, uid), such as the image service.
template <class S>
class imageServiceOf final : public imageService {
 public:
  explicit imageServiceOf(S s) : s_(std::move(s)) {}
  platform::errors::Result<images::Image> GetImage(const platform::context::Context& ctx,
                                                   const std::string& uid) const override {
    return s_.GetImage(ctx, uid);
  }

 private:
  S s_;
};

// The endpoint over one image service. Read-only after New; shared by all requests.
struct Handler {
  std::shared_ptr<const imageService> img;

  // Serves the image named by the path value uid: its Content-Type and bytes, or, for any failure
  // of the service, an Error line "error wile serving image" and status 500 with an empty body.
  void getImage(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

// Answers `r` with `image` as getImage answers with a fetched image: its Content-Type, the
// sandbox policy for SVG, then its bytes (Send). Safe from many threads.
void SendImage(platform::http::ResponseWriter& w, const platform::http::Request& r,
               const images::Image& image);

// The form of an image that `r` asks for: its one query value "w" (images::VariantOf, whether
// the image is offered at that width is the service's to say) with the coding its one query value
// "f" names ("jpeg", "webp", "avif"), or else the one its Accept header allows (AVIF when it
// names image/avif, WebP when it names image/webp, else JPEG); nothing for a request without one
// valid "w" and at most one valid
// "f", which gets the original. An answer that depends on Accept (the variant is not `named`)
// must add "Accept" to Vary. Safe from many threads.
std::optional<images::Variant> RequestedVariant(const platform::http::Request& r);

// The request's one query value "v", the version of the image its address was made for; empty
// when it has none or several. Safe from many threads.
std::string RequestedVersion(const platform::http::Request& r);

// Creates a Handler over `srv` and registers its getImage on `mux` under "GET /images/{uid}".
// Call at start-up, from one thread.
std::shared_ptr<const Handler> New(platform::http::ServeMux& mux,
                                   std::shared_ptr<const imageService> srv);

// New over a service that is not an imageService itself (such as the image service), kept by copy.
template <class S,
          std::enable_if_t<!std::is_convertible_v<const S&, std::shared_ptr<const imageService>>,
                           int> = 0>
std::shared_ptr<const Handler> New(platform::http::ServeMux& mux, const S& srv) {
  return New(mux, std::make_shared<const imageServiceOf<S>>(srv));
}

}  // namespace morgenfeld::handleimage
