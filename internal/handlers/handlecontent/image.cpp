#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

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

// The store as the image service sees it, remembering whether it was asked for the file's
// information and with what error, so that a missing file can be told from a failing store.
// Lives for one request.
class statRecorder final : public images::fileSystem {
 public:
  explicit statRecorder(const filesystem::FS& store) : store_(store) {}
  errors::Result<std::string> Read(const std::string& path) const override {
    return store_.Read(path);
  }
  std::pair<filesystem::InfoPtr, errors::Error> Stat(const std::string& path) const override {
    auto result = store_.Stat(path);
    asked = true;
    statErr = result.second;
    return result;
  }

  mutable bool asked = false;
  mutable errors::Error statErr;

 private:
  const filesystem::FS& store_;
};

// An image service that hands over one image fetched already, so that the image endpoint sends
// it exactly as it sends every image. Lives for one request.
class fetched final : public handleimage::imageService {
 public:
  explicit fetched(std::tuple<std::string, std::string, errors::Error> image)
      : image_(std::move(image)) {}
  std::tuple<std::string, std::string, errors::Error> GetImage(const platform::context::Context&,
                                                               const std::string&) const override {
    return std::move(image_);
  }

 private:
  mutable std::tuple<std::string, std::string, errors::Error> image_;
};

// A shared pointer to `object` that does not own it, for a service that lives on the stack.
template <class T, class U>
std::shared_ptr<const T> borrowed(const U& object) {
  return std::shared_ptr<const T>(std::shared_ptr<const void>(), &object);
}

}  // namespace

void Handler::image(http::ResponseWriter& w, const http::Request& r) const {
  const std::string uid = r.PathValue("uid");
  w.header().Set("X-Content-Type-Options", "nosniff");
  auto [path, decodeErr] = images::PathFromUID(uid);
  if (decodeErr || page::IsPrivatePath(path)) {
    error(w, r, 404);
    return;
  }
  const std::optional<images::Variant> variant = handleimage::RequestedVariant(r);
  const statRecorder store(*store_);
  const images::Service service = images_->WithStore(borrowed<images::fileSystem>(store));
  auto image = variant ? service.GetImage(r.ctx, uid, *variant) : service.GetImage(r.ctx, uid);
  if (errors::Is(std::get<2>(image), images::ErrBusy)) {
    // Said plainly instead of a connection closed at the write deadline: the client knows it
    // may ask again, and no cache keeps the refusal.
    w.header().Set("Retry-After", kRetryAfter);
    w.header().Set("Cache-Control", "no-store");
    http::Error(w, "the image is being resized; try again shortly", 503);
    return;
  }
  if (const errors::Error& err = std::get<2>(image)) {
    // Not asked: the path is not in its clean form, and so names no file.
    const bool missing = !store.asked || filesystem::IsNotFound(store.statErr) ||
                         errors::Is(err, images::ErrNotAnImage);
    if (!missing) mlog::Error("error while serving image", {{"err", err}, {"uid", uid}});
    error(w, r, missing ? 404 : 500);
    return;
  }
  // The smaller form depends on what the browser takes.
  if (variant) http::AddVary(w.header(), "Accept");
  const fetched one(std::move(image));
  handleimage::Handler{borrowed<handleimage::imageService>(one)}.getImage(w, r);
}

}  // namespace morgenfeld::handlecontent
