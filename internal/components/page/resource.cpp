#include <cstdlib>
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

std::string PlaceholderOrigin() {
  const char* origin = std::getenv("PLACEHOLDER_ORIGIN");
  std::string value = origin != nullptr && *origin != '\0' ? origin : "https://picsum.photos";
  if (value.ends_with('/')) value.pop_back();
  return value;
}

std::string BuildPlaceholder(const std::string& origin) {
  auto p = [] { return fmt::format("<p>{}</p>\n", kFiller); };
  auto img = [&origin](std::string_view size) {
    return fmt::format("<img fetchpriority=\"low\" loading=\"lazy\" src=\"{}{}\">\n", origin, size);
  };
  return "\n<h1>LOL</h1>\n" + p() + img("/500/1000") + "<h2>LOL</h2>\n" + p() + img("/600/500") +
         p() + "<h3>LOL</h3>\n" + p() + "<h2>LOL</h2>\n" + p() + img("/601/500") + p() +
         "<h2>LOL</h2>\n" + p() + img("/500/500") + p();
}

// Built when the process starts, so the environment is read exactly once.
const std::string placeholderContent = BuildPlaceholder(PlaceholderOrigin());

}  // namespace

Service New(std::shared_ptr<const filesystem::FS> fs) { return Service(std::move(fs)); }

const std::string& PlaceholderContent() { return placeholderContent; }

}  // namespace morgenfeld::page
