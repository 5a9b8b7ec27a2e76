/*
 * Serves a FileTree over HTTP and looks up paths in it. The tree keeps each folder's children in
 * byte order, because Child finds them by binary search. The handler from FileServer runs
 * ServeFile, which refuses or redirects a path by its uncleaned form, then cleans and opens it and
 * passes a file to ServeContent or a folder without index.html to ListFolder. ServeContent settles
 * preconditions, then ranges, then headers, and writes the body last, since header changes after
 * the status have no effect. It compares tags with the Etag already in the response header, so
 * that must be set beforehand.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {
namespace {

using Entry = FileTree::Entry;

// Passes itself to all_of, so one unsorted folder at any depth makes the whole tree count as
// unsorted.
bool IsSorted(const Entry& e) {
  auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  if (!std::is_sorted(e.children.begin(), e.children.end(), byName)) return false;
  return std::all_of(e.children.begin(), e.children.end(), IsSorted);
}

void SortTree(Entry& e) {
  std::sort(e.children.begin(), e.children.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& c : e.children) SortTree(c);
}

const Entry* Child(const Entry& dir, std::string_view name) {
  auto it = std::lower_bound(dir.children.begin(), dir.children.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  // lower_bound stops at the first name not less than the wanted one, which may be a different
  // name, so equality is still checked.
  return it != dir.children.end() && it->name == name ? &*it : nullptr;
}

errors::Error WalkEntry(const std::string& path, const Entry& e,
                        const std::function<errors::Error(std::string_view, const Entry&)>& visit) {
  if (auto err = visit(path, e)) return err;
  for (const Entry& c : e.children) {
    // Children of the root get their bare name, so paths read "css/site.css" and not
    // "./css/site.css", and can be passed back to Open.
    if (auto err = WalkEntry(path == "." ? c.name : path + "/" + c.name, c, visit)) return err;
  }
  return {};
}

}  // namespace

FileTree::FileTree(std::shared_ptr<const Entry> root) : owner_(std::move(root)) {
  // root must not be null. A sorted tree is shared as it is; an unsorted one is const, so a copy
  // is sorted instead. The copy duplicates the entries but not the file bytes, which data only
  // points at.
  if (!IsSorted(*owner_)) {
    auto sorted = std::make_shared<Entry>(*owner_);
    SortTree(*sorted);
    owner_ = std::move(sorted);
  }
  // Taken last, because owner_ may have been replaced by the sorted copy.
  root_ = owner_.get();
}

FileTree::FileTree() : FileTree(std::make_shared<const Entry>(Entry{".", true, {}, {}})) {}

const FileTree::Entry* FileTree::Open(std::string_view path) const {
  if (path.empty() || path == ".") return root_;
  const Entry* e = root_;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // An empty segment refuses "a//b" and "a/", dot segments cannot climb out of the root, and the
    // isDir test stops a path that goes on past a file.
    if (seg.empty() || seg == "." || seg == ".." || !e->isDir) return nullptr;
    e = Child(*e, seg);
    if (e == nullptr || slash == std::string_view::npos) return e;
    path.remove_prefix(slash + 1);
  }
}

errors::Result<FileTree> FileTree::Sub(std::string_view path) const {
  const Entry* e = Open(path);
  if (e == nullptr) return errors::New(fmt::format("sub {}: file does not exist", path));
  if (!e->isDir) return errors::New(fmt::format("sub {}: not a directory", path));
  // The copy shares owner_, so the whole tree stays alive and e stays valid even when the original
  // FileTree is gone.
  FileTree sub = *this;
  sub.root_ = e;
  return sub;
}

errors::Error FileTree::Walk(
    const std::function<errors::Error(std::string_view path, const Entry& e)>& visit) const {
  return WalkEntry(".", *root_, visit);
}

namespace {

struct Range {
  int64_t start = 0;
  int64_t length = 0;

  std::string ContentRange(int64_t size) const {
    // Both ends are inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// The most ranges one answer serves, as Apache's MaxRanges does by default: a player or a
// download resumer asks for a handful, and each part costs a part header of its own.
constexpr size_t kMaxRanges = 200;
const std::string kNoOverlap = "invalid range: failed to overlap";
const std::string kInvalidRange = "invalid range";

bool ParseInt(std::string_view s, int64_t& out) {
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop needs no overflow check.
  // Signs and spaces are refused as well.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}

// The ranges of a "bytes=" header; the error text when there are none to serve.
std::string ParseRanges(std::string_view header, int64_t size, std::vector<Range>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return kInvalidRange;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view item = strings::TrimSpace(header.substr(0, comma));
    // Empty items are skipped, so "bytes=0-1,,4-5" gives two ranges, and a header with no items at
    // all gives none and no error.
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return kInvalidRange;
      std::string_view first = strings::TrimSpace(item.substr(0, dash));
      std::string_view last = strings::TrimSpace(item.substr(dash + 1));
      Range r;
      int64_t a = 0, b = 0;
      if (first.empty()) {
        // The final `last` bytes; a zero-length suffix, like any suffix of an empty file, selects
        // nothing.
        if (!ParseInt(last, b)) return kInvalidRange;
        if (b == 0 || size == 0) {
          noOverlap = true;
        } else {
          // With size 1000, "-200" starts at 800 and "-5000" is held to 1000, so it starts at 0.
          r.start = size - std::min(b, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        if (!ParseInt(first, a)) return kInvalidRange;
        // Such a range is left out without failing the header, since other ranges in the list may
        // still be served.
        if (a >= size) {
          noOverlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            if (!ParseInt(last, b) || a > b) return kInvalidRange;
            // The last position is inclusive and held to the file's end: "900-5000" of 1000 bytes
            // gives 999 - 900 + 1 = 100.
            r.length = std::min(b, size - 1) - a + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One range that can be served is enough; the ones past the end are then silently dropped.
  if (noOverlap && out.empty()) return kNoOverlap;
  return {};
}

// None means that the request lacks the header; ServeContent stops only on False.
enum class Cond { None, True, False };

// The precondition of If-Match: all its field lines count as one list.
Cond CheckIfMatch(const Header& sent, const Request& r) {
  const std::vector<std::string> lists = r.header.Values("If-Match");
  if (lists.empty()) return Cond::None;
  // Without an Etag this is empty and no listed tag can match it, so only "*" passes.
  const std::string own = sent.Get("Etag");
  for (const std::string& list : lists) {
    if (internal::AnyETag(list,
                          [&](std::string_view e) { return internal::StrongMatch(e, own); })) {
      return Cond::True;
    }
  }
  return Cond::False;
}

Cond CheckIfNoneMatch(const Header& sent, const Request& r) {
  if (!r.header.Has("If-None-Match")) return Cond::None;
  // The sense is turned round: a matching tag means the client has the content already, so the
  // condition fails.
  return NoneMatch(r, sent.Get("Etag")) ? Cond::False : Cond::True;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The Etag is enough for the client to check its copy; Last-Modified stays only when there is no
  // tag.
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers a failed file request; the cache and encoding headers meant for the file go.
void ServeError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    h.Del(name);
  }
  Error(w, text, status);
}

// Redirects relative to the current folder, as a browser resolves it; no body.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.url->rawQuery.empty()) target += "?" + r.url->rawQuery;
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

// The last segment without trailing slashes: "/a/b/" gives "b", and "/" stays "/".
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t sep = path.find_first_of("/\\", start);
    // Only a whole segment counts, so "/a..b" passes and "/a/../b" does not. For the last segment
    // sep is npos, and substr cuts the oversized count to what is left.
    if (path.substr(start, sep - start) == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

// A folder's entries as links; names with "?", "#" or ":" stay part of the path.
void ListFolder(ResponseWriter& w, const Entry& dir) {
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : dir.children) {
    std::string name = e.name + (e.isDir ? "/" : "");
    std::string href = internal::EscapePath(name);
    size_t colon = href.find(':');
    // A relative link such as "a:b.txt" would be read as having the scheme "a"; "./a:b.txt" is
    // read as a path.
    if (colon != std::string::npos && href.substr(0, colon).find('/') == std::string::npos) {
      href = "./" + href;
    }
    out += "<a href=\"" + href + "\">" + internal::HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // A write fails only once the client is gone, and the connection then ends by itself.
  (void)w.Write(out);
}

std::string Boundary() {
  // One generator per thread, so handlers on different threads need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng());
  // Four numbers make 64 hex digits; 60 of them stay within the 70 characters MIME allows for a
  // boundary.
  return out.substr(0, 60);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                  std::string_view coding) {
  Header& h = w.header();
  Cond match = CheckIfMatch(h, r);
  if (match == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  Cond noneMatch = CheckIfNoneMatch(h, r);
  if (noneMatch == Cond::False) {
    // Only a read can be answered with "use your copy"; for other methods the failed condition is
    // an error.
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  // Ranges of an encoded form would be ranges of bytes no one asked for.
  std::string rangeHeader = coding.empty() ? r.header.Get("Range") : std::string();
  // Without modification times only an entity tag can make If-Range hold.
  if (!rangeHeader.empty() && (r.method == "GET" || r.method == "HEAD") &&
      r.header.Has("If-Range")) {
    // The scanned tag points into the header text, which must outlive it.
    const std::string ifRange = r.header.Get("If-Range");
    auto [etag, rest] = internal::ScanETag(ifRange);
    // A date or a weak tag fails here too. The range is then dropped and the whole file goes out,
    // so the client never joins parts of two versions.
    if (etag.empty() || !internal::StrongMatch(etag, h.Get("Etag"))) rangeHeader.clear();
  }

  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(data.substr(0, 512));
    h.Set("Content-Type", ctype);
  } else {
    // Kept in ctype because a multipart answer replaces the header's type, while each part still
    // names the file's own.
    ctype = h.Get("Content-Type");
  }

  const int64_t size = static_cast<int64_t>(data.size());
  std::vector<Range> ranges;
  if (!rangeHeader.empty()) {
    std::string err = ParseRanges(rangeHeader, size, ranges);
    if (err == kNoOverlap && size == 0) {
      // Clients that send a Range on every request get the empty file whole.
      err.clear();
      ranges.clear();
    }
    if (!err.empty()) {
      // Tells the client the real size, so that it can ask again; a malformed header gets the 416
      // without it.
      if (err == kNoOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      ServeError(w, err, 416);
      return;
    }
  }
  // For a 1000-byte file, 0-599 and 500-999 add up to 1100, so the file goes out whole with status
  // 200.
  int64_t total = 0;
  for (const Range& ra : ranges) total += ra.length;
  // Ranges that add up to more than the file, or more of them than any reader of a file needs,
  // are a broken or hostile client: send it all, once.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  int status = 200;
  std::string multipart;
  std::string_view body = data;
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].ContentRange(size));
    body = data.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = Boundary();
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later delimiter belongs to the delimiter and not to the part's
      // data, so the first one goes without.
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      multipart += "Content-Type: " + ctype + "\r\n\r\n";
      multipart.append(
          data.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length)));
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // body now points into multipart, which must not change until the write is done.
    body = multipart;
  }
  h.Set("Accept-Ranges", "bytes");
  if (!coding.empty()) h.Set("Content-Encoding", coding);
  // The length is left unset here when the header names a Content-Encoding that did not come from
  // coding.
  if (h.Get("Content-Encoding").empty() || !coding.empty()) {
    h.Set("Content-Length", std::to_string(body.size()));
  }
  w.WriteHeader(status);
  // The length set above is still that of the body a GET would get.
  if (r.method == "HEAD") return;
  // The tree's bytes outlive every response; a multipart body is built here.
  if (multipart.empty()) {
    (void)internal::WriteLasting(w, body);
  } else {
    (void)w.Write(body);
  }
}

void ServeFile(const FileTree& tree, std::string_view coding, ResponseWriter& w, const Request& r) {
  std::string upath = r.url->path;
  if (upath.empty() || upath.front() != '/') upath.insert(0, "/");
  if (ContainsDotDot(upath)) {
    ServeError(w, "invalid URL path", 400);
    return;
  }
  constexpr std::string_view kIndex = "/index.html";
  // Tested before any lookup, so "/docs/index.html" goes to "/docs/" whether or not the file
  // exists.
  if (upath.size() >= kIndex.size() &&
      upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    LocalRedirect(w, r, "./");
    return;
  }
  const std::string name = PathClean(upath);
  // The tree takes paths without a leading slash: "/css/a.css" becomes "css/a.css" and "/" becomes
  // ".".
  const Entry* e = tree.Open(name == "/" ? "." : std::string_view(name).substr(1));
  if (e == nullptr) {
    ServeError(w, "404 page not found", 404);
    return;
  }
  // Cleaning has removed the trailing slash from name, so these tests use upath. "/docs" is sent
  // to "docs/"; without that slash, relative links in the page would resolve against the parent
  // folder.
  if (e->isDir && upath.back() != '/') {
    LocalRedirect(w, r, Base(upath) + "/");
    return;
  }
  if (!e->isDir && upath.back() == '/') {
    // From "/a.txt/" the target "../a.txt" resolves to "/a.txt".
    LocalRedirect(w, r, "../" + Base(upath));
    return;
  }
  if (e->isDir) {
    const Entry* index = Child(*e, "index.html");
    // A folder that happens to be called index.html does not count as the index.
    if (index == nullptr || index->isDir) {
      ListFolder(w, *e);
      return;
    }
    e = index;
  }
  ServeContent(w, r, e->name, e->data, coding);
}

}  // namespace

// The handler owns its FileTree, which shares the entries, so the caller's tree may go away.
Handler FileServer(FileTree tree, std::string contentEncoding) {
  return [tree = std::move(tree), coding = std::move(contentEncoding)](
             ResponseWriter& w, const Request& r) { ServeFile(tree, coding, w, r); };
}

}  // namespace morgenfeld::platform::http
