#include <strings.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "internal/components/images/images.h"

namespace morgenfeld::images {

namespace {

namespace errors = platform::errors;

// SVG is a drawing of any size: it is sent as it is and never decoded.
bool IsSVG(std::string_view contentType) {
  constexpr std::string_view kSVG = "image/svg+xml";
  return contentType.size() >= kSVG.size() &&
         strncasecmp(contentType.data(), kSVG.data(), kSVG.size()) == 0;
}

}  // namespace

// The sizes read, by store path, with the version they were read at. An image whose header does
// not read is remembered as such, so that a page naming it does not read it each time. Bounded:
// when full it starts again empty.
class sizeMemo {
 public:
  struct Entry {
    std::string version;
    Size size;
    bool readable = false;
  };

  bool Find(const std::string& path, const std::string& version, Entry& out) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.version != version) return false;
    out = it->second;
    return true;
  }

  void Put(const std::string& path, Entry entry) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(path)) entries_.clear();
    entries_[path] = std::move(entry);
  }

 private:
  static constexpr size_t kMaxEntries = 4096;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

Service::Service(std::shared_ptr<const fileSystem> fs,
                 std::shared_ptr<const filesystem::DerivedStore> derived)
    : fs(std::move(fs)), derived(std::move(derived)), sizes(std::make_shared<sizeMemo>()) {}

Service New(std::shared_ptr<const fileSystem> fs,
            std::shared_ptr<const filesystem::DerivedStore> derived) {
  return Service(std::move(fs), std::move(derived));
}

std::tuple<filesystem::InfoPtr, std::string, Error> Service::statImage(
    const std::string& path) const {
  auto [info, err] = fs->Stat(path);
  std::string contentType;
  if (auto* withType = dynamic_cast<const filesystem::FileInfo*>(info.get())) {
    contentType = withType->ContentType();
  }
  if (err) return {nullptr, contentType, errors::New("image file info could not be fetched")};
  if (!std::string_view(contentType).starts_with("image")) {
    return {nullptr, contentType, ErrNotAnImage};
  }
  return {std::move(info), std::move(contentType), Error()};
}

std::tuple<std::string, std::string, Error> Service::GetImage(const platform::context::Context&,
                                                              const std::string& uid,
                                                              Variant v) const {
  auto [path, err] = pathOf(uid);
  if (err) return {"", "", err};
  auto [info, contentType, statErr] = statImage(path);
  if (statErr) return {"", contentType, statErr};

  const bool svg = IsSVG(contentType);
  const bool keep = derived != nullptr && info != nullptr && !svg;
  const std::string version = keep ? filesystem::VersionOf(*info) : std::string();
  const std::string variant = NameOf(v);
  if (keep) {
    if (auto kept = derived->ReadDerived(path, variant, version)) {
      return {std::move(*kept), std::string(ContentTypeOf(v.format)), Error()};
    }
  }

  auto [bytes, readErr] = fs->Read(path);
  if (readErr) return {"", contentType, errors::New("image file could not be fetched")};
  if (svg) return {std::move(bytes), std::move(contentType), Error()};

  auto [resized, resizeErr] = ResizeOnWorker(bytes, v);
  if (resizeErr) {
    return {"", contentType,
            errors::Wrap("image could not be resized: " + resizeErr.Message(), resizeErr)};
  }
  if (resized.original) return {std::move(bytes), std::move(contentType), Error()};
  if (keep) derived->WriteDerived(path, variant, version, resized.bytes);
  return {std::move(resized.bytes), std::string(ContentTypeOf(v.format)), Error()};
}

Result<Size> Service::GetSize(const platform::context::Context&, const std::string& path) const {
  auto [info, contentType, statErr] = statImage(path);
  if (statErr) return statErr;
  if (IsSVG(contentType) || info == nullptr) return ErrUnreadable;
  const std::string version = filesystem::VersionOf(*info);
  sizeMemo::Entry entry;
  if (!sizes->Find(path, version, entry)) {
    auto [bytes, readErr] = fs->Read(path);
    if (readErr) return errors::New("image file could not be fetched");
    auto [size, sizeErr] = SizeOf(bytes);
    entry = {version, size, !sizeErr};
    sizes->Put(path, entry);
  }
  if (!entry.readable) return ErrUnreadable;
  return entry.size;
}

}  // namespace morgenfeld::images
