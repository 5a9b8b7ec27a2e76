#include "web/resource.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// A whole file's 200 answer in one coding, made by the file server itself on first use, under
// the fields the layers around it had set (Cache-Control, Vary): it stands in for the file
// server's answer wherever they set the same.
struct Prepared {
  std::vector<std::pair<std::string, std::string>> outer;
  std::shared_ptr<const http::PreparedAnswer> answer;
};

// The forms of one file: what Negotiate may pick from, the tag of each, and the whole answers
// made so far.
struct Forms {
  const embedded::File* file = nullptr;
  std::string_view identityTag;
  std::vector<Coding> codings;
  std::vector<std::string_view> tags;  // beside `codings`
  // By coding; set once, never changed after.
  mutable std::array<std::atomic<const Prepared*>, 3> prepared{};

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
    f.file = placed.file;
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

// A writer that keeps what the file server answers: the status, the header as sent, the number
// of body bytes.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = header_;
  }
  platform::errors::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    written += bytes.size();
    return {};
  }
  platform::errors::Error Flush() override { return {}; }

  int status = 0;
  http::Header sent;
  size_t written = 0;

 private:
  http::Header header_;
};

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

  // The prepared answers, owned here for the server's life.
  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<const Prepared>> made;

  const http::Handler& For(Coding coding) const {
    if (coding == Coding::kIdentity) return identity;
    return coding == Coding::kBrotli ? brotli : gzip;
  }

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
    if (WholeFile(r, f.Tag(coding))) {
      const Prepared& p = Answer(f, coding, w.header(), r);
      if (p.answer && p.outer == w.header().Fields()) {
        http::WritePrepared(w, p.answer);
        return;
      }
    }
    w.header().Set("Etag", f.Tag(coding));
    For(coding)(w, r);
  }

  // Whether the file server would answer `r` with the whole file: a GET without a Range or
  // If-Match, whose If-None-Match, if any, names another tag than `tag`. A HEAD request is left
  // to the file server, which writes no body on any writer.
  static bool WholeFile(const http::Request& r, std::string_view tag) {
    if (r.method != "GET") return false;
    if (r.header.Has("Range") || r.header.Has("If-Match")) return false;
    return !r.header.Has("If-None-Match") || !http::NoneMatch(r, tag);
  }

  // The whole answer of `f` in `coding`, made on first use under the fields `outer`; without an
  // answer when the file server answers otherwise than with the file's bytes.
  const Prepared& Answer(const Forms& f, Coding coding, const http::Header& outer,
                         const http::Request& r) const {
    std::atomic<const Prepared*>& slot = f.prepared[static_cast<size_t>(coding)];
    if (const Prepared* p = slot.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(mu);
    if (const Prepared* p = slot.load(std::memory_order_relaxed)) return *p;
    auto p = std::make_unique<Prepared>();
    p->outer = outer.Fields();
    Recorder rec;
    for (const auto& [name, value] : p->outer) rec.header().Add(name, value);
    rec.header().Set("Etag", f.Tag(coding));
    http::Request whole;
    whole.method = "GET";
    whole.url->path = r.url->path;
    For(coding)(rec, whole);
    const std::string_view bytes = formData(*f.file, coding);
    if (rec.status == 200 && rec.written == bytes.size()) {
      p->answer = std::make_shared<const http::PreparedAnswer>(
          200, rec.sent, http::PreparedAnswer::LastingBody{bytes});
    }
    slot.store(p.get(), std::memory_order_release);
    made.push_back(std::move(p));
    return *made.back();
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
