// The image service: store paths turned into URL-safe image identifiers and back, and the bytes
// and content type of an image fetched by its identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// Returned by GetImage for a file whose content type is not an image type: to the site, no image
// of that name exists, so its code is kNotFound.
inline const Error ErrNotAnImage =
    platform::errors::New(platform::errors::Code::kNotFound, "not an image");
// Returned by GetImage for a smaller form that cannot be had within the request's deadline: the
// resizes under way already take the whole pixel budget, or the one for it has not ended in time
// (it goes on, and its form is kept for the next request). Its code is kUnavailable, which no
// other error of the service has.
inline const Error ErrBusy =
    platform::errors::New(platform::errors::Code::kUnavailable, "image is busy being resized");

// An image as it is sent: its bytes, the content type they are of, and the short version of the
// stored file they were made of (ShortVersion; empty when the store gave no information).
struct Image {
  std::string bytes;
  std::string contentType;
  std::string version;
};

// What a page needs to show an image: its size when its header reads, whether smaller forms of
// it are made (a still JPEG, PNG or WebP image), and its short version.
struct Facts {
  bool sized = false;
  Size size;
  bool resizable = false;
  std::string version;
};

// How much resizing a service takes on at once, how long a request waits for its smaller form,
// and how much of what it made it keeps in memory.
struct Limits {
  // The decoded pixels (width times height of the originals) that the resizes running and waiting
  // for a worker may add up to; 0 for two images of kMaxPixels per worker (WorkerCount).
  int64_t pixelBudget = 0;
  // How long a request waits for its smaller form before it gets ErrBusy: well below the HTTP
  // server's write time-out, so that the answer still goes out.
  std::chrono::milliseconds deadline{12'000};
  // The bytes of smaller forms kept in the process (the least recently used go first), so that
  // a site without a cache, or with its cache down, makes each form once.
  size_t keptBytes = 32 * 1024 * 1024;
};

// The service's view of the content store: the two operations it uses. Implementations accept
// calls from many threads at once.
class fileSystem {
 public:
  virtual ~fileSystem() = default;
  // All bytes of the file at `path`, or the store's error.
  virtual Result<std::string> Read(const std::string& path) const = 0;
  // The information of the file at `path`; a store may return information beside an error
  // (filesystem::FS::Stat), hence a pair.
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
class forms;
struct formKey;

// The image service; holds the store, where smaller forms are kept besides the process (if
// anywhere), the sizes it read, and the smaller forms it keeps and makes. Copies share all of it;
// may be called from many threads and tasks at once.
class Service {
 public:
  // The image's bytes and content type, or an error: "could not get path: ..." (kInvalidInput)
  // for an identifier that cannot be read or whose path is not in its clean form (the store is not
  // asked), "image file info could not be fetched" when Stat fails (kNotFound when the store has
  // no such file, else kInternal; the store's error is not kept), ErrNotAnImage when the content
  // type does not begin with "image" (the file is not read), and "image file could not be
  // fetched" (kInternal) when Read fails. `ctx` is not used.
  Result<Image> GetImage(const platform::context::Context& ctx, const std::string& uid) const;

  // The variant `v` of the image `uid`: the form's bytes and its content type (Derive), taken
  // from the forms kept in the process or in the derived store when one made from the file's
  // current version is there, and else made from the original and kept in both. Requests for the
  // same form at once share one making (in any thread or task), each waiting without its thread;
  // it runs on RunOnWorker within the pixel budget. A variant of a width the image is not Offered
  // at stands for the original without its metadata (width 0, Clean), which also answers for
  // whatever Resize leaves as it is and an image that cannot be resized (over kMaxPixels, or
  // failing to decode; logged at Warn once per version of the file). An original that cannot be
  // cleaned is refused with Clean's error (kTooLarge, kInvalidInput), never sent as stored; an
  // SVG image is sent as stored (never decoded). Every answer carries the file's ShortVersion.
  // The errors of GetImage, and ErrBusy when the form cannot be had within Limits::deadline.
  // `ctx` is not used.
  Result<Image> GetImage(const platform::context::Context& ctx, const std::string& uid,
                         Variant v) const;

  // The Facts of the image at the store path `path`, its size read as GetSize reads it (the
  // stat only, once it was read for the file's version). The errors of GetSize but ErrUnreadable,
  // which leaves `sized` false. `ctx` is not used.
  Result<Facts> GetFacts(const platform::context::Context& ctx, const std::string& path) const;

  // The size of the image at the store path `path` (SizeOf), read once per version of the file
  // and remembered in the process (a bounded memo), so that a page naming it costs a Stat. The
  // store's error, ErrNotAnImage, or ErrUnreadable (SVG and other formats). `ctx` is not used.
  Result<Size> GetSize(const platform::context::Context& ctx, const std::string& path) const;

  // A copy that reads the store through `fs` (a view of the same store for one request, say) and
  // shares everything else: the derived store, the sizes, the forms kept, the resizes under way
  // and the pixel budget.
  Service WithStore(std::shared_ptr<const fileSystem> fs) const;

 private:
  friend Service New(std::shared_ptr<const fileSystem> fs);
  friend Service New(std::shared_ptr<const fileSystem> fs,
                     std::shared_ptr<const filesystem::DerivedStore> derived, Limits limits);
  Service(std::shared_ptr<const fileSystem> fs,
          std::shared_ptr<const filesystem::DerivedStore> derived, Limits limits);
  // The store path of `uid`, or "could not get path: ..." as GetImage reports it.
  static Result<std::string> pathOf(const std::string& uid);
  // A file's information and the content type the store gives for it.
  struct statted {
    filesystem::InfoPtr info;
    std::string contentType;
  };
  // The information and content type of the image at `path`, or the errors of GetImage's Stat and
  // type check.
  Result<statted> statImage(const std::string& path) const;

  // The original's bytes and content type as GetImage answers them, once the file's information
  // has been fetched.
  Result<Image> original(const std::string& path, std::string contentType) const;

  // The form `k` of the image of type `contentType` as GetImage answers it: made, kept, or the
  // original without its metadata in its place.
  Result<Image> form(const formKey& k, const std::string& contentType,
                     std::chrono::steady_clock::time_point deadline) const;

  // The Facts of the image at `path` of version `version` (filesystem::VersionOf), its header
  // read from the store the first time; "image file could not be fetched" when Read fails.
  Result<Facts> factsOf(const std::string& path, const std::string& version) const;

  std::shared_ptr<const fileSystem> fs;
  std::shared_ptr<const filesystem::DerivedStore> derived;
  std::shared_ptr<sizeMemo> sizes;
  std::shared_ptr<forms> made;
};

// A service over the store view `fs`, keeping smaller forms in memory only.
Service New(std::shared_ptr<const fileSystem> fs);
// A service over `fs` that keeps the smaller forms it makes in `derived` too (in memory only when
// null), such as the cached store, within `limits`.
Service New(std::shared_ptr<const fileSystem> fs,
            std::shared_ptr<const filesystem::DerivedStore> derived, Limits limits = {});

// A service over any store with Read and Stat (a filesystem::FS, say), which it keeps alive.
template <class Store>
requires(!std::is_base_of_v<fileSystem, Store>) && requires(const Store& s, const std::string& p) {
  s.Read(p);
  s.Stat(p);
}
Service New(std::shared_ptr<Store> fs) {
  return New(std::make_shared<const storeView<Store>>(std::move(fs)));
}

// The same, keeping the smaller forms it makes in `derived` too, within `limits`.
template <class Store>
requires(!std::is_base_of_v<fileSystem, Store>) && requires(const Store& s, const std::string& p) {
  s.Read(p);
  s.Stat(p);
}
Service New(std::shared_ptr<Store> fs, std::shared_ptr<const filesystem::DerivedStore> derived,
            Limits limits = {}) {
  return New(std::make_shared<const storeView<Store>>(std::move(fs)), std::move(derived), limits);
}

}  // namespace morgenfeld::images
