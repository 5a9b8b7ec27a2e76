/*
 * Builds page catalogues. New renders the placeholder body once and hands it to a Service behind a
 * shared pointer, while the two copy methods derive a variant by switching one flag. The Service
 * they are called on stays as it was, so the calls can be chained in either order.
 */
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "internal/components/page/page.h"

namespace morgenfeld::page {
namespace {

constexpr std::string_view kFiller =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do eiusmod tempor incididunt ut "
    "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco "
    "laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
    "voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat "
    "cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id est laborum. "
    "Curabitur pretium tincidunt lacus. Nulla gravida orci a odio. Nullam varius, turpis et "
    "commodo pharetra, est eros bibendum elit.";

}  // namespace

std::string PlaceholderContent(std::string_view origin) {
  // The image sizes below begin with "/", so "host/" must become "host" to give "host/500/1000"
  // without a double slash.
  if (origin.ends_with('/')) origin.remove_suffix(1);
  auto p = [] { return fmt::format("<p>{}</p>\n", kFiller); };
  auto img = [&origin](std::string_view size) {
    return fmt::format("<img fetchpriority=\"low\" loading=\"lazy\" src=\"{}{}\">\n", origin, size);
  };
  return "\n<h1>LOL</h1>\n" + p() + img("/500/1000") + "<h2>LOL</h2>\n" + p() + img("/600/500") +
         p() + "<h3>LOL</h3>\n" + p() + "<h2>LOL</h2>\n" + p() + img("/601/500") + p() +
         "<h2>LOL</h2>\n" + p() + img("/500/500") + p();
}

Service New(std::shared_ptr<const filesystem::FS> fs, std::string_view placeholderOrigin) {
  // Built once: every content page carries the same body.
  return Service(std::move(fs),
                 std::make_shared<const std::string>(PlaceholderContent(placeholderOrigin)));
}

Service Service::SkippingHiddenCovers() const {
  // A member-wise copy: the store, the placeholder and the alias memo stay shared through their
  // pointers.
  Service copy = *this;
  // chooseFiles then keeps a hidden image out of `images` too, so CoverOf isn't offered it either.
  copy.skipHiddenCovers = true;
  return copy;
}

Service Service::ListingOnlyTranslated() const {
  Service copy = *this;
  copy.onlyTranslated = true;
  return copy;
}

}  // namespace morgenfeld::page
