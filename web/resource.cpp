#include "web/resource.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// A built-in file and where a tree holds it, relative to the tree's root ("css/output.css").
struct Placed {
  std::string path;
  const embedded::File* file;
};

constexpr std::string_view kStaticFolder = "static/";

// `path` without its first folder ("hashed/js/a.js" -> "js/a.js").
std::string_view withoutFolder(std::string_view path) {
  return path.substr(std::min(path.size(), path.find('/') + 1));
}

// The files answered at their plain addresses, at their place in the whole set
// ("static/css/output.css").
std::vector<Placed> wholeSet() {
  std::vector<Placed> out;
  for (const auto& file : embedded::Files()) {
    if (file.path.starts_with(kStaticFolder)) out.push_back({std::string(file.path), &file});
  }
  return out;
}

// The same files below the folder "static" ("css/output.css").
std::vector<Placed> plainFiles() {
  std::vector<Placed> out = wholeSet();
  for (Placed& p : out) p.path = p.path.substr(kStaticFolder.size());
  return out;
}

// Every built-in file under its hashed name, below its folder ("css/output.3f9a1c2e.css").
std::vector<Placed> hashedFiles() {
  std::vector<Placed> out;
  for (const auto& file : embedded::Files()) {
    out.push_back({std::string(withoutFolder(file.hashedPath)), &file});
  }
  return out;
}

// A tree of `files` holding their bytes in `coding`; every coding gives a tree of the same shape.
std::shared_ptr<const Entry> buildTree(const std::vector<Placed>& files, Coding coding) {
  auto root = std::make_shared<Entry>(Entry{".", true, {}, {}});
  for (const Placed& placed : files) {
    Entry* dir = root.get();
    std::string_view rest = placed.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      dir = &child(*dir, rest.substr(0, slash), true);
      rest.remove_prefix(slash + 1);
    }
    child(*dir, rest, false).data = formData(*placed.file, coding);
  }
  sortTree(*root);
  return root;
}

std::optional<http::FileTree> staticFolder(const http::FileTree& tree) {
  auto [sub, err] = tree.Sub("static");
  if (err) {
    platform::log::Error("could not open the static files", {{"err", err}});
    return std::nullopt;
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

// The forms of every file of `files`, by URL path ("/css/output.css"). Only clean paths are keys,
// so a request path that is one needs no cleaning.
std::map<std::string, Forms, std::less<>> formsByPath(const std::vector<Placed>& files) {
  std::map<std::string, Forms, std::less<>> out;
  for (const Placed& placed : files) {
    Forms& f = out["/" + placed.path];
    f.identityTag = placed.file->etag;
    for (const embedded::Encoded& e : placed.file->encoded) {
      f.codings.push_back(e.coding);
      f.tags.push_back(e.etag);
    }
  }
  return out;
}

// A file server over the tree of `files` in `coding`.
http::Handler codedServer(const std::vector<Placed>& files, Coding coding) {
  return http::FileServer(http::FileTree(buildTree(files, coding)),
                          std::string(encoding::Name(coding)));
}

// The file servers of the three trees of `files` and the forms of every file; read-only once
// built. A path that names no file goes to the identity server, or, with `onlyFiles`, answers 404.
struct Server {
  Server(const std::vector<Placed>& files, bool onlyFiles)
      : forms(formsByPath(files)),
        identity(http::FileServer(http::FileTree(buildTree(files, Coding::kIdentity)))),
        brotli(codedServer(files, Coding::kBrotli)),
        gzip(codedServer(files, Coding::kGzip)),
        onlyFiles(onlyFiles) {}

  std::map<std::string, Forms, std::less<>> forms;
  http::Handler identity;
  http::Handler brotli;
  http::Handler gzip;
  bool onlyFiles;

  void Serve(http::ResponseWriter& w, const http::Request& r) const {
    auto it = forms.find(r.url->path);
    if (it == forms.end()) {
      if (onlyFiles) {
        http::Error(w, "404 page not found", 404);
      } else {
        identity(w, r);
      }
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

http::Handler serve(std::shared_ptr<const Server> server) {
  return [server = std::move(server)](http::ResponseWriter& w, const http::Request& r) {
    server->Serve(w, r);
  };
}

// The hashed address of every built-in file by its plain one: "/css/output.css" ->
// "/css/output.3f9a1c2e.css", "/js/preload.min.js" (a file of hashed/) -> "/js/preload.min.<h>.js".
const std::map<std::string, std::string, std::less<>>& hashedByPlain() {
  static const std::map<std::string, std::string, std::less<>> map = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& file : embedded::Files()) {
      const std::string plain = "/" + std::string(withoutFolder(file.path));
      out[plain] = "/" + std::string(withoutFolder(file.hashedPath));
    }
    return out;
  }();
  return map;
}

}  // namespace

const http::FileTree& Static() {
  static const http::FileTree tree(buildTree(wholeSet(), Coding::kIdentity));
  return tree;
}

std::optional<http::FileTree> GetStaticFS() { return staticFolder(Static()); }

http::Handler StaticFiles() { return serve(std::make_shared<const Server>(plainFiles(), false)); }

std::string_view HashedAddress(std::string_view plainPath) {
  const auto& map = hashedByPlain();
  auto it = map.find(plainPath);
  return it == map.end() ? plainPath : std::string_view(it->second);
}

std::vector<std::string> HashedAddresses() {
  std::vector<std::string> out;
  for (const auto& [plain, hashed] : hashedByPlain()) out.push_back(hashed);
  std::sort(out.begin(), out.end());
  return out;
}

http::Handler HashedFiles() { return serve(std::make_shared<const Server>(hashedFiles(), true)); }

}  // namespace morgenfeld::web
