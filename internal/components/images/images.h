// The image service: store paths turned into URL-safe image identifiers and back, and the bytes
// and content type of an image fetched by its identifier.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The image service; holds the store and nothing else. Copies share the store; may be called from
// many threads at once.
class Service {
 public:
  // The image's bytes, its content type and an error: "could not get path: ..." for an identifier
  // that cannot be read or whose path names a parent folder (the store is not asked), "image file
  // info could not be fetched" when Stat fails, ErrNotAnImage when the content type does not begin
  // with "image" (the file is not read), and "image file could not be fetched" when Read fails. The
  // content type is returned beside the last two errors. `ctx` is not used.
  std::tuple<std::string, std::string, Error> GetImage(const platform::context::Context& ctx,
                                                       const std::string& uid) const;

 private:
  friend Service New(std::shared_ptr<const fileSystem> fs);
  explicit Service(std::shared_ptr<const fileSystem> fs) : fs(std::move(fs)) {}
  // The content type the store gives for `path`, and "image file info could not be fetched" when
  // Stat fails (with whatever content type came along).
  std::pair<std::string, Error> getMime(const std::string& path) const;

  std::shared_ptr<const fileSystem> fs;
};

// A service over the store view `fs`.
Service New(std::shared_ptr<const fileSystem> fs);

// A service over any store with Read and Stat (a filesystem::FS, say), which it keeps alive.
template <class Store>
requires(!std::is_base_of_v<fileSystem, Store>) && requires(const Store& s, const std::string& p) {
  s.Read(p);
  s.Stat(p);
}
Service New(std::shared_ptr<Store> fs) {
  return New(std::make_shared<const storeView<Store>>(std::move(fs)));
}

}  // namespace morgenfeld::images
