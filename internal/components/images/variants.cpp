#include <string_view>
#include <utility>

#include "internal/components/images/forms.h"
#include "internal/components/images/images.h"
#include "internal/components/images/media.h"
#include "internal/components/images/recent.h"

namespace morgenfeld::images {

namespace {

namespace errors = platform::errors;

}  // namespace

Service::Service(std::shared_ptr<const fileSystem> fs,
                 std::shared_ptr<const filesystem::DerivedStore> derived, Limits limits)
    : fs(std::move(fs)),
      derived(std::move(derived)),
      sizes(std::make_shared<sizeMemo>()),
      made(std::make_shared<forms>(limits)) {}

Service New(std::shared_ptr<const fileSystem> fs,
            std::shared_ptr<const filesystem::DerivedStore> derived, Limits limits) {
  return Service(std::move(fs), std::move(derived), limits);
}

Service Service::WithStore(std::shared_ptr<const fileSystem> store) const {
  Service copy = *this;
  copy.fs = std::move(store);
  return copy;
}

Result<Service::statted> Service::statImage(const std::string& path) const {
  auto [info, err] = fs->Stat(path);
  if (err) {
    // Only whether the file is missing is told; the store's own error stays with the store.
    const errors::Code code =
        errors::IsNotFound(err) ? errors::Code::kNotFound : errors::Code::kInternal;
    return errors::New(code, "image file info could not be fetched");
  }
  std::string contentType;
  if (auto* withType = dynamic_cast<const filesystem::FileInfo*>(info.get())) {
    contentType = withType->ContentType();
  }
  if (!std::string_view(contentType).starts_with("image")) return ErrNotAnImage;
  return statted{std::move(info), std::move(contentType)};
}

Result<Image> Service::original(const std::string& path, std::string contentType) const {
  auto [bytes, err] = fs->Read(path);
  if (err) return errors::New("image file could not be fetched");
  return Image{std::move(bytes), std::move(contentType)};
}

Result<Image> Service::GetImage(const platform::context::Context&, const std::string& uid,
                                Variant v) const {
  // The wait counts from the request's arrival here, so that reading the original counts too.
  const Clock::time_point deadline = Clock::now() + made->limits().deadline;
  auto [path, err] = pathOf(uid);
  if (err) return err;
  auto [file, statErr] = statImage(path);
  if (statErr) return statErr;
  auto& [info, contentType] = file;
  // SVG is a drawing of any size: it is sent as it is and never decoded.
  if (IsSVG(contentType) || info == nullptr) return original(path, std::move(contentType));

  const formKey k(path, filesystem::VersionOf(*info), v);
  formOutcome outcome = made->Get(k, *fs, derived, *sizes, deadline);
  switch (outcome.kind) {
    case formOutcome::Kind::made:
      return Image{*outcome.bytes, std::string(ContentTypeOf(v.format))};
    case formOutcome::Kind::original:
      if (outcome.bytes == nullptr) return original(path, std::move(contentType));
      return Image{*outcome.bytes, std::move(contentType)};
    case formOutcome::Kind::failed:
      return outcome.err;
    case formOutcome::Kind::busy:
      break;
  }
  return ErrBusy;
}

Result<Size> Service::GetSize(const platform::context::Context&, const std::string& path) const {
  auto [file, statErr] = statImage(path);
  if (statErr) return statErr;
  const auto& [info, contentType] = file;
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
