#include "web/resource.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/platform/log/log.h"
#include "web/embedded.h"

namespace morgenfeld::web {
namespace {

using Entry = platform::http::FileTree::Entry;

Entry& child(Entry& dir, std::string_view name, bool isDir) {
  for (auto& c : dir.children) {
    if (c.name == name) return c;
  }
  dir.children.push_back(Entry{std::string(name), isDir, {}, {}});
  return dir.children.back();
}

void sortTree(Entry& dir) {
  std::sort(dir.children.begin(), dir.children.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (auto& c : dir.children) sortTree(c);
}

std::shared_ptr<const Entry> buildTree() {
  auto root = std::make_shared<Entry>(Entry{".", true, {}, {}});
  for (const auto& file : embedded::Files()) {
    Entry* dir = root.get();
    std::string_view rest = file.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      dir = &child(*dir, rest.substr(0, slash), true);
      rest.remove_prefix(slash + 1);
    }
    child(*dir, rest, false).data = file.data;
  }
  sortTree(*root);
  return root;
}

}  // namespace

const platform::http::FileTree& Static() {
  static const platform::http::FileTree tree(buildTree());
  return tree;
}

platform::http::FileTree GetStaticFS() {
  auto [sub, err] = Static().Sub("static");
  if (err) {
    platform::log::Error("could not open the static files", {{"err", err}});
    std::exit(1);
  }
  return sub;
}

}  // namespace morgenfeld::web
