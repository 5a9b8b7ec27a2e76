// The file server's reading of Range, If-Range, If-Match and If-None-Match, checked on one input:
// a line "METHOD TARGET", a line with the entity tag an outer layer gives the file (empty for
// none), then request header lines. Shared by the fuzz target and the file server's tests, which
// replay the inputs once found.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "tests/fuzz/request_text.h"
#include "tests/support/recording_writer.h"

namespace morgenfeld::fuzz::range_etag {

namespace http = platform::http;

// The files of the tree served, by path.
inline const std::map<std::string, std::string, std::less<>>& Files() {
  static const std::map<std::string, std::string, std::less<>> files = {
      {"/a.txt", "hello world 0123456789"},
      {"/empty.txt", ""},
      {"/one", "x"},
      {"/dir/index.html", "<p>index</p>"},
  };
  return files;
}

inline const http::Handler& Server() {
  using Entry = http::FileTree::Entry;
  static const http::Handler server = [] {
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
  }();
  return server;
}

inline std::optional<int64_t> Number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// What is wrong with a part that says "bytes FIRST-LAST/SIZE" of `data` and holds `body`.
inline std::string PartProblem(std::string_view contentRange, std::string_view data,
                               std::string_view body) {
  const std::string said = "Content-Range \"" + std::string(contentRange) + "\"";
  constexpr std::string_view kUnit = "bytes ";
  if (contentRange.substr(0, kUnit.size()) != kUnit) return said + " has no unit";
  contentRange.remove_prefix(kUnit.size());
  size_t dash = contentRange.find('-');
  size_t slash = contentRange.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return said + " is malformed";
  }
  auto first = Number(contentRange.substr(0, dash));
  auto last = Number(contentRange.substr(dash + 1, slash - dash - 1));
  auto size = Number(contentRange.substr(slash + 1));
  if (!first || !last || !size || *size != static_cast<int64_t>(data.size()) || *first < 0 ||
      *first > *last || *last >= *size) {
    return said + " names no bytes of the file";
  }
  if (body != data.substr(static_cast<size_t>(*first), static_cast<size_t>(*last - *first + 1))) {
    return said + " beside other bytes";
  }
  return {};
}

// What is wrong with a multipart/byteranges body: every part must name its bytes and carry them,
// then comes the closing boundary.
inline std::string PartsProblem(std::string_view contentType, std::string_view data,
                                std::string_view body) {
  constexpr std::string_view kType = "multipart/byteranges; boundary=";
  const std::string delimiter = "--" + std::string(contentType.substr(kType.size()));
  if (body.substr(0, delimiter.size() + 2) != delimiter + "\r\n") return "no first boundary";
  body.remove_prefix(delimiter.size() + 2);
  constexpr std::string_view kRange = "Content-Range: ";
  for (int parts = 1;; ++parts) {
    size_t headerEnd = body.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos || body.substr(0, kRange.size()) != kRange) {
      return "a part without Content-Range";
    }
    std::string_view range = body.substr(kRange.size(), body.find("\r\n") - kRange.size());
    body.remove_prefix(headerEnd + 4);
    size_t next = body.find("\r\n" + delimiter);
    if (next == std::string_view::npos) return "a part without end";
    if (std::string p = PartProblem(range, data, body.substr(0, next)); !p.empty()) return p;
    body.remove_prefix(next + 2 + delimiter.size());
    if (body == "--\r\n") return parts > 1 ? "" : "a multipart answer with one part";
    if (body.substr(0, 2) != "\r\n") return "junk after a boundary";
    body.remove_prefix(2);
  }
}

inline std::string AnswerProblem(const http::Request& r, const testing::RecordingWriter& w) {
  const int status = w.status();
  const std::string got = "status " + std::to_string(status);
  if (status != 200 && status != 206 && status != 301 && status != 304 && status != 400 &&
      status != 404 && status != 412 && status != 416) {
    return got + " is none of the file server's";
  }
  const http::Header& h = w.headers();
  if ((status == 304 || status == 412) && !w.body().empty()) return got + " with a body";
  if (r.method != "GET" || (status != 200 && status != 206)) return {};
  const std::string length = h.Get("Content-Length");
  if (!length.empty() && Number(length) != static_cast<int64_t>(w.body().size())) {
    return "Content-Length " + length + " for " + std::to_string(w.body().size()) + " bytes";
  }
  auto file = Files().find(r.url->path);
  if (file == Files().end() || r.url->path == "/dir/index.html") return {};
  const std::string type = h.Get("Content-Type");
  if (status == 200) return w.body() == file->second ? "" : "200 with other bytes than the file";
  if (type.rfind("multipart/byteranges", 0) == 0) return PartsProblem(type, file->second, w.body());
  return PartProblem(h.Get("Content-Range"), file->second, w.body());
}

// Serves `input` and says what is wrong with the answer; empty when nothing is, and for inputs
// the server refuses before any handler sees them.
inline std::string Problem(std::string_view input) {
  auto lines = Lines(input);
  if (lines.size() < 2) return {};
  auto r = RequestOf(lines[0]);
  if (!r || !Printable(lines[1], true)) return {};
  AddFields(r->header, lines, 2);
  testing::RecordingWriter w;
  if (!lines[1].empty()) w.header().Set("Etag", lines[1]);
  Server()(w, *r);
  return AnswerProblem(*r, w);
}

}  // namespace morgenfeld::fuzz::range_etag
