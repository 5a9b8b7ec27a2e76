/*
 * Answers requests for an image by identifier, and for its size and facts by path. GetImage finds
 * the path and file, settles the variant, and then takes the bytes from form, or from original for
 * an SVG. GetSize rests on GetFacts, which shares factsOf and its size memo with GetImage. The
 * version taken from the file's info is part of every lookup of sizes and forms, so a changed
 * version is not answered with what was kept for the old one.
 */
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

// The copy keeps this service's derived store, size memo and made forms; only the store that files
// are read from differs.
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
  // File info of another type leaves the content type empty, which the check below turns away as
  // no image.
  if (auto* withType = dynamic_cast<const filesystem::FileInfo*>(info.get())) {
    contentType = withType->ContentType();
  }
  if (!std::string_view(contentType).starts_with("image")) return ErrNotAnImage;
  return statted{std::move(info), std::move(contentType)};
}

Result<Image> Service::original(const std::string& path, std::string contentType) const {
  auto [bytes, err] = fs->Read(path);
  if (err) return errors::New("image file could not be fetched");
  return Image{std::move(bytes), std::move(contentType), {}};
}

Result<Facts> Service::factsOf(const std::string& path, const std::string& version) const {
  sizeMemo::Entry entry;
  // A hit saves reading the whole file. A failed read is returned and not remembered, while an
  // image whose header does not read is remembered and gives facts without a size, not an error.
  if (!sizes->Find(path, version, entry)) {
    auto [bytes, readErr] = fs->Read(path);
    if (readErr) return errors::New("image file could not be fetched");
    entry = EntryOf(version, bytes);
    sizes->Put(path, entry);
  }
  return Facts{entry.readable, entry.size, entry.resizable, ShortVersion(version)};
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
  if (info == nullptr) return original(path, std::move(contentType));
  const std::string version = filesystem::VersionOf(*info);
  // SVG is a drawing of any size: it is sent as it is and never decoded.
  const bool svg = IsSVG(contentType);
  // Only a width that not every image is offered at needs the original's size.
  if (!svg && v.width != 0 && !Listed(v.width)) {
    auto [facts, factsErr] = factsOf(path, version);
    if (factsErr) return factsErr;
    // A width this image is not offered at becomes the default variant, so such widths share one
    // form key instead of each asking for a form of its own.
    if (!Offered(v.width, facts.size.width)) v = Variant{};
  }
  auto [image, formErr] =
      svg ? original(path, contentType) : form(formKey(path, version, v), contentType, deadline);
  if (formErr) return formErr;
  // Neither original nor form fills in the version, so it is set here for both.
  image.version = ShortVersion(version);
  return image;
}

// Calls itself at most once: when a resized form, say of width 640, comes back as original, the
// second call asks for width 0, and its own original outcome ends in bytes. Both calls share the
// one deadline, so falling back does not start the wait again.
Result<Image> Service::form(const formKey& k, const std::string& contentType,
                            Clock::time_point deadline) const {
  formOutcome outcome = made->Get(k, *fs, derived, *sizes, deadline);
  // Width 0 keeps the file's own content type; a resized form has that of its format.
  const bool clean = k.variant.width == 0;
  switch (outcome.kind) {
    case formOutcome::Kind::made:
      return Image{
          *outcome.bytes, clean ? contentType : std::string(ContentTypeOf(k.variant.format)), {}};
    case formOutcome::Kind::original:
      // What could not be made of the original is answered by the original, but never with its
      // metadata.
      if (!clean) return form(formKey(k.path, k.version, Variant{}), contentType, deadline);
      if (outcome.bytes == nullptr) return original(k.path, contentType);
      return Image{*outcome.bytes, contentType, {}};
    case formOutcome::Kind::failed:
      return outcome.err;
    case formOutcome::Kind::busy:
      break;
  }
  return ErrBusy;
}

Result<Size> Service::GetSize(const platform::context::Context& ctx,
                              const std::string& path) const {
  auto [facts, err] = GetFacts(ctx, path);
  if (err) return err;
  // An SVG ends here too, since GetFacts gives it no size.
  if (!facts.sized) return ErrUnreadable;
  return facts.size;
}

Result<Facts> Service::GetFacts(const platform::context::Context&, const std::string& path) const {
  auto [file, statErr] = statImage(path);
  if (statErr) return statErr;
  const auto& [info, contentType] = file;
  if (info == nullptr) return ErrUnreadable;
  const std::string version = filesystem::VersionOf(*info);
  // Answered without reading the file or touching the memo; the version is still told.
  if (IsSVG(contentType)) return Facts{false, {}, false, ShortVersion(version)};
  return factsOf(path, version);
}

}  // namespace morgenfeld::images
