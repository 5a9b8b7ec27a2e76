#include <string_view>

#include "internal/components/images/images.h"

namespace morgenfeld::images {
namespace {

namespace errors = platform::errors;

// Identifiers come from outside. A path made of one would otherwise be free to climb out of the
// folder the store serves, and every other spelling of a path ("//a", "/a//b", "/./a") would be a
// cache entry of its own for the same file. Only the clean form passes: one leading "/", then
// segments that are neither empty nor "." nor "..".
Error Unclean(std::string_view path) {
  if (!path.starts_with('/')) return errors::New("path does not begin with \"/\"");
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") return errors::New("path names a parent folder");
    if (segment.empty() || segment == ".") return errors::New("path is not in its clean form");
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<std::string> Service::pathOf(const std::string& uid) {
  auto [path, err] = PathFromUID(uid);
  if (!err) err = Unclean(path);
  if (err)
    return errors::Wrap(errors::Code::kInvalidInput, "could not get path: " + err.Message(), err);
  return std::move(path);
}

Result<Image> Service::GetImage(const platform::context::Context&, const std::string& uid) const {
  auto [path, err] = pathOf(uid);
  if (err) return err;
  auto [file, statErr] = statImage(path);
  if (statErr) return statErr;
  return original(path, std::move(file.contentType));
}

}  // namespace morgenfeld::images
