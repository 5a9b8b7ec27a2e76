// The image service: store paths turned into URL-safe image identifiers and back, and the bytes
// and content type of an image fetched by its identifier.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/components/images/derive.h"
#include "internal/filesystem/derived.h"
#include "internal/filesystem/model.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::images {

using platform::errors::Error;
using platform::errors::Result;

// Returned by GetImage for a file whose content type is not an image type.
inline const Error ErrNotAnImage = platform::errors::New("not an image");

// The service's view of the content store: the two operations it uses. Implementations accept
// calls from many threads at once.
class fileSystem {
 public:
  virtual ~fileSystem() = default;
  // All bytes of the file at `path`, or the store's error.
  virtual Result<std::string> Read(const std::string& path) const = 0;
  // The information of the file at `path`; a store may return information beside an error.
  virtual std::pair<filesystem::InfoPtr, Error> Stat(const std::string& path) const = 0;
};

// A fileSystem over any store that offers Read and Stat, such as a filesystem::FS.
template <class Store>
class storeView final : public fileSystem {
 public:
  explicit storeView(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<std::string> Read(const std::string& path) const override { return store_->Read(path); }
  std::pair<filesystem::InfoPtr, Error> Stat(const std::string& path) const override {
    return store_->Stat(path);
  }

 private:
  std::shared_ptr<Store> store_;
};

// The image identifier of a store path: the path's bytes as one raw DEFLATE stream (level 9) in
// unpadded URL-safe base64. An error only if the compressor fails. Safe from many threads.
Result<std::string> UIDFromPath(std::string_view path);

// The store path an identifier stands for. The decoder's error, unchanged, for text that is not
// unpadded URL-safe base64, bytes that are not a complete raw DEFLATE stream, or a stream that
// inflates to more than 64 KiB. Safe from many threads.
Result<std::string> PathFromUID(std::string_view uid);

class sizeMemo;

// The image service; holds the store, where smaller forms are kept (if anywhere) and the sizes it
// read. Copies share all three; may be called from many threads at once.
class Service {
 public:
  // The image's bytes, its content type and an error: "could not get path: ..." for an identifier
  // that cannot be read or whose path names a parent folder (the store is not asked), "image file
  // info could not be fetched" when Stat fails, ErrNotAnImage when the content type does not begin
  // with "image" (the file is not read), and "image file could not be fetched" when Read fails. The
  // content type is returned beside the last two errors. `ctx` is not used.
  std::tuple<std::string, std::string, Error> GetImage(const platform::context::Context& ctx,
                                                       const std::string& uid) const;

  // The variant `v` of the image `uid`: the smaller form's bytes and its content type (Resize),
  // taken from the derived store when it holds one made from the file's current version, and
  // else made from the original and kept there; the original's bytes and content type, as
  // GetImage gives them, for an SVG image (never decoded) and whatever Resize leaves as it is.
  // The errors of GetImage, and ErrTooLarge (wrapped, the content type beside it) for an image
  // over kMaxPixels. A resize runs on ResizeOnWorker. `ctx` is not used.
  std::tuple<std::string, std::string, Error> GetImage(const platform::context::Context& ctx,
                                                       const std::string& uid, Variant v) const;

  // The size of the image at the store path `path` (SizeOf), read once per version of the file
  // and remembered in the process (a bounded memo), so that a page naming it costs a Stat. The
  // store's error, ErrNotAnImage, or ErrUnreadable (SVG and other formats). `ctx` is not used.
  Result<Size> GetSize(const platform::context::Context& ctx, const std::string& path) const;

 private:
  friend Service New(std::shared_ptr<const fileSystem> fs);
  friend Service New(std::shared_ptr<const fileSystem> fs,
                     std::shared_ptr<const filesystem::DerivedStore> derived);
  Service(std::shared_ptr<const fileSystem> fs,
          std::shared_ptr<const filesystem::DerivedStore> derived);
  // The content type the store gives for `path`, and "image file info could not be fetched" when
  // Stat fails (with whatever content type came along).
  std::pair<std::string, Error> getMime(const std::string& path) const;

  // The store path of `uid`, or "could not get path: ..." as GetImage reports it.
  static Result<std::string> pathOf(const std::string& uid);
  // The information and content type of the image at `path`: the errors of GetImage's Stat and
  // type check, with the content type beside them.
  std::tuple<filesystem::InfoPtr, std::string, Error> statImage(const std::string& path) const;

  std::shared_ptr<const fileSystem> fs;
  std::shared_ptr<const filesystem::DerivedStore> derived;
  std::shared_ptr<sizeMemo> sizes;
};

// A service over the store view `fs`, keeping no smaller forms.
Service New(std::shared_ptr<const fileSystem> fs);
// A service over `fs` that keeps the smaller forms it makes in `derived` (none kept when null),
// such as the cached store.
Service New(std::shared_ptr<const fileSystem> fs,
            std::shared_ptr<const filesystem::DerivedStore> derived);

// A service over any store with Read and Stat (a filesystem::FS, say), which it keeps alive.
template <class Store>
requires(!std::is_base_of_v<fileSystem, Store>) && requires(const Store& s, const std::string& p) {
  s.Read(p);
  s.Stat(p);
}
Service New(std::shared_ptr<Store> fs) {
  return New(std::make_shared<const storeView<Store>>(std::move(fs)));
}

// The same, keeping the smaller forms it makes in `derived` (none kept when null).
template <class Store>
requires(!std::is_base_of_v<fileSystem, Store>) && requires(const Store& s, const std::string& p) {
  s.Read(p);
  s.Stat(p);
}
Service New(std::shared_ptr<Store> fs, std::shared_ptr<const filesystem::DerivedStore> derived) {
  return New(std::make_shared<const storeView<Store>>(std::move(fs)), std::move(derived));
}

}  // namespace morgenfeld::images
