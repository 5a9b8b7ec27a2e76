#include "web/resource.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/log/log.h"
#include "web/embedded.h"

namespace morgenfeld::web {
namespace {

namespace http = platform::http;
namespace encoding = platform::encoding;
using encoding::Coding;
using Entry = http::FileTree::Entry;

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

// The bytes a tree holds for `file`: its form in `coding`, or the original where it has none.
std::string_view formData(const embedded::File& file, Coding coding) {
  for (const embedded::Encoded& e : file.encoded) {
    if (e.coding == coding) return e.data;
  }
  return file.data;
}

// The set as a tree whose files hold their bytes in `coding`; every tree has the same shape.
std::shared_ptr<const Entry> buildTree(Coding coding) {
  auto root = std::make_shared<Entry>(Entry{".", true, {}, {}});
  for (const auto& file : embedded::Files()) {
    Entry* dir = root.get();
    std::string_view rest = file.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      dir = &child(*dir, rest.substr(0, slash), true);
      rest.remove_prefix(slash + 1);
    }
    child(*dir, rest, false).data = formData(file, coding);
  }
  sortTree(*root);
  return root;
}

http::FileTree staticFolder(const http::FileTree& tree) {
  auto [sub, err] = tree.Sub("static");
  if (err) {
    platform::log::Error("could not open the static files", {{"err", err}});
    std::exit(1);
  }
  return sub;
}

// The forms of one file: what Negotiate may pick from, and the tag of each.
struct Forms {
  std::string_view identityTag;
  std::vector<Coding> codings;
  std::vector<std::string_view> tags;  // beside `codings`

  std::string_view Tag(Coding c) const {
    for (size_t i = 0; i < codings.size(); ++i) {
      if (codings[i] == c) return tags[i];
    }
    return identityTag;
  }
};

// The forms of every file, by URL path ("/css/output.css"). Only clean paths are keys, so a
// request path that is one needs no cleaning.
std::map<std::string, Forms, std::less<>> formsByPath() {
  constexpr std::string_view kFolder = "static/";
  std::map<std::string, Forms, std::less<>> out;
  for (const auto& file : embedded::Files()) {
    if (file.path.substr(0, kFolder.size()) != kFolder) continue;
    Forms& f = out["/" + std::string(file.path.substr(kFolder.size()))];
    f.identityTag = file.etag;
    for (const embedded::Encoded& e : file.encoded) {
      f.codings.push_back(e.coding);
      f.tags.push_back(e.etag);
    }
  }
  return out;
}

// A file server over the tree of the forms in `coding`.
http::Handler codedServer(Coding coding) {
  return http::FileServer(staticFolder(http::FileTree(buildTree(coding))),
                          std::string(encoding::Name(coding)));
}

// The file servers of the three trees and the forms of every file; read-only once built.
struct Server {
  std::map<std::string, Forms, std::less<>> forms = formsByPath();
  http::Handler identity = http::FileServer(GetStaticFS());
  http::Handler brotli = codedServer(Coding::kBrotli);
  http::Handler gzip = codedServer(Coding::kGzip);

  void Serve(http::ResponseWriter& w, const http::Request& r) const {
    auto it = forms.find(r.url->path);
    if (it == forms.end()) {
      identity(w, r);
      return;
    }
    const Forms& f = it->second;
    Coding coding = Coding::kIdentity;
    if (!f.codings.empty() && !r.header.Has("Range")) {
      coding = encoding::Negotiate(r.header.Values("Accept-Encoding"), f.codings);
    }
    w.header().Set("Etag", f.Tag(coding));
    if (coding == Coding::kIdentity) {
      identity(w, r);
      return;
    }
    (coding == Coding::kBrotli ? brotli : gzip)(w, r);
  }
};

}  // namespace

const http::FileTree& Static() {
  static const http::FileTree tree(buildTree(Coding::kIdentity));
  return tree;
}

http::FileTree GetStaticFS() { return staticFolder(Static()); }

http::Handler StaticFiles() {
  auto server = std::make_shared<const Server>();
  return [server](http::ResponseWriter& w, const http::Request& r) { server->Serve(w, r); };
}

}  // namespace morgenfeld::web
