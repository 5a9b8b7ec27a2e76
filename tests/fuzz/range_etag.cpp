// Range, If-Range, If-Match and If-None-Match as the file server reads them. Input: a line
// "METHOD TARGET", a line with the entity tag an outer layer gives the file (empty for none), then
// request header lines. Whatever they say, the answer is one the file server gives, and a partial
// answer carries exactly the bytes its Content-Range names.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "tests/fuzz/request_text.h"
#include "tests/support/recording_writer.h"

namespace {

namespace http = morgenfeld::platform::http;
using Entry = http::FileTree::Entry;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::map<std::string, std::string, std::less<>>& Files() {
  static const std::map<std::string, std::string, std::less<>> files = {
      {"/a.txt", "hello world 0123456789"},
      {"/empty.txt", ""},
      {"/one", "x"},
      {"/dir/index.html", "<p>index</p>"},
  };
  return files;
}

http::Handler Server() {
  const auto& f = Files();
  auto root = std::make_shared<Entry>(
      Entry{".",
            true,
            {},
            {
                Entry{"a.txt", false, f.at("/a.txt"), {}},
                Entry{"empty.txt", false, f.at("/empty.txt"), {}},
                Entry{"one", false, f.at("/one"), {}},
                Entry{"dir", true, {}, {Entry{"index.html", false, f.at("/dir/index.html"), {}}}},
            }});
  return http::FileServer(http::FileTree(root));
}

int64_t Number(std::string_view s) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  Check(ec == std::errc() && end == s.data() + s.size());
  return n;
}

// "bytes FIRST-LAST/SIZE" names bytes of `data` that the body holds exactly.
void CheckPart(std::string_view contentRange, std::string_view data, std::string_view body) {
  constexpr std::string_view kUnit = "bytes ";
  Check(contentRange.substr(0, kUnit.size()) == kUnit);
  contentRange.remove_prefix(kUnit.size());
  size_t dash = contentRange.find('-');
  size_t slash = contentRange.find('/');
  Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  int64_t first = Number(contentRange.substr(0, dash));
  int64_t last = Number(contentRange.substr(dash + 1, slash - dash - 1));
  int64_t size = Number(contentRange.substr(slash + 1));
  Check(size == static_cast<int64_t>(data.size()) && first <= last && last < size);
  Check(body == data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
}

// A multipart/byteranges body: every part names its bytes and carries them, then the closing
// boundary.
void CheckParts(std::string_view contentType, std::string_view data, std::string_view body) {
  constexpr std::string_view kType = "multipart/byteranges; boundary=";
  const std::string delimiter = "--" + std::string(contentType.substr(kType.size()));
  Check(body.substr(0, delimiter.size() + 2) == delimiter + "\r\n");
  body.remove_prefix(delimiter.size() + 2);
  constexpr std::string_view kRange = "Content-Range: ";
  for (int parts = 1;; ++parts) {
    size_t headerEnd = body.find("\r\n\r\n");
    Check(headerEnd != std::string_view::npos && body.substr(0, kRange.size()) == kRange);
    std::string_view range = body.substr(kRange.size(), body.find("\r\n") - kRange.size());
    body.remove_prefix(headerEnd + 4);
    size_t next = body.find("\r\n" + delimiter);
    Check(next != std::string_view::npos);
    CheckPart(range, data, body.substr(0, next));
    body.remove_prefix(next + 2 + delimiter.size());
    if (body == "--\r\n") {
      Check(parts > 1);
      return;
    }
    Check(body.substr(0, 2) == "\r\n");
    body.remove_prefix(2);
  }
}

void CheckAnswer(const http::Request& r, const morgenfeld::testing::RecordingWriter& w) {
  const int status = w.status();
  Check(status == 200 || status == 206 || status == 301 || status == 304 || status == 400 ||
        status == 404 || status == 412 || status == 416);
  const http::Header& h = w.headers();
  if (status == 304 || status == 412) Check(w.body().empty());
  if (r.method != "GET" || (status != 200 && status != 206)) return;
  std::string length = h.Get("Content-Length");
  if (!length.empty()) Check(Number(length) == static_cast<int64_t>(w.body().size()));
  auto file = Files().find(r.url->path);
  if (file == Files().end() || r.url->path == "/dir/index.html") return;
  const std::string type = h.Get("Content-Type");
  if (status == 200) {
    Check(w.body() == file->second);
  } else if (type.rfind("multipart/byteranges", 0) == 0) {
    CheckParts(type, file->second, w.body());
  } else {
    CheckPart(h.Get("Content-Range"), file->second, w.body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Handler files = Server();
  auto lines = morgenfeld::fuzz::Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() < 2) return 0;
  auto r = morgenfeld::fuzz::RequestOf(lines[0]);
  if (!r || !morgenfeld::fuzz::Printable(lines[1], true)) return 0;
  morgenfeld::fuzz::AddFields(r->header, lines, 2);
  morgenfeld::testing::RecordingWriter w;
  if (!lines[1].empty()) w.header().Set("Etag", lines[1]);
  files(w, *r);
  CheckAnswer(*r, w);
  return 0;
}
