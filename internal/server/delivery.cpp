#include "internal/server/delivery.h"

#include <strings.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/representation.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace errors = platform::errors;
namespace encoding = platform::encoding;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entity tag at the start of `s` ("\"x\"" or "W/\"x\"") without its weakness prefix, and
// the text after it; an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> scanTag(std::string_view s) {
  if (s.substr(0, 2) == "W/") s.remove_prefix(2);
  if (s.size() < 2 || s.front() != '"') return {};
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether an If-None-Match list names `tag` by the weak comparison, or is "*". A malformed
// member ends the list.
bool listMatches(std::string_view list, std::string_view tag) {
  for (;;) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [member, rest] = scanTag(list);
    if (member.empty()) return false;
    if (member == tag) return true;
    list = rest;
  }
}

// Whether the client of a reading request holds the bytes tagged `tag` (If-None-Match, all its
// field lines).
bool clientHolds(const http::Request& r, std::string_view tag) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  for (const std::string& value : r.header.Values("If-None-Match")) {
    if (listMatches(value, tag)) return true;
  }
  return false;
}

// Adds Accept-Encoding to Vary unless it is there already (or Vary is "*").
void varyOnEncoding(http::Header& h) {
  for (const std::string& value : h.Values("Vary")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = trim(rest.substr(0, comma));
      if (token == "*" ||
          (token.size() == 15 && strncasecmp(token.data(), "Accept-Encoding", 15) == 0)) {
        return;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  h.Add("Vary", "Accept-Encoding");
}

// Holds the answer of one request while it is 200 and within the limit; passes everything on
// once it is not.
class HoldingWriter final : public http::ResponseWriter {
 public:
  HoldingWriter(http::ResponseWriter& out, const http::Request& r, size_t limit)
      : out_(out), r_(r), limit_(limit) {}

  http::Header& header() override { return out_.header(); }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (status != 200) {
      passing_ = true;
      out_.WriteHeader(status);
    }
  }

  errors::Error Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    if (passing_) return out_.Write(bytes);
    if (held_.size() + bytes.size() <= limit_) {
      held_.append(bytes);
      return {};
    }
    passing_ = true;
    std::string held = std::move(held_);
    if (auto err = out_.Write(held)) return err;
    return out_.Write(bytes);
  }

  errors::Error Flush() override {
    if (passing_) return out_.Flush();
    return r_.ctx.Err();
  }

  // Whether the whole answer is held: status 200 (set or implied), within the limit.
  bool holding() const { return !passing_; }
  std::string TakeBody() { return std::move(held_); }

 private:
  http::ResponseWriter& out_;
  const http::Request& r_;
  const size_t limit_;
  int status_ = 0;
  bool passing_ = false;
  std::string held_;
};

int levelOf(encoding::Coding coding, const DeliveryOptions& options) {
  switch (coding) {
    case encoding::Coding::kBrotli:
      return options.brotliQuality;
    case encoding::Coding::kGzip:
      return options.gzipLevel;
    case encoding::Coding::kIdentity:
      break;
  }
  return 0;
}

// Sends a held answer of status 200 as its representation for `r`.
void deliver(http::ResponseWriter& w, const http::Request& r, std::string body,
             const DeliveryOptions& options) {
  http::Header& h = w.header();
  // A rendering cut short by the end of its request goes out as it came, with no tag that a
  // cache could keep it by; so does a body its handler encoded itself.
  if (r.ctx.Err() || h.Has("Content-Encoding")) {
    if (!body.empty()) (void)w.Write(body);
    return;
  }
  std::string type = h.Get("Content-Type");
  if (type.empty() && !body.empty()) type = http::DetectContentType(body);
  encoding::Coding coding = encoding::Coding::kIdentity;
  if (body.size() >= encoding::kMinCompressSize && encoding::Compressible(type)) {
    varyOnEncoding(h);
    coding = encoding::Negotiate(r.header.Values("Accept-Encoding"));
  }
  std::shared_ptr<const Representation> rep =
      Represent(std::move(body), coding, levelOf(coding, options));
  h.Set("ETag", rep->tag);
  if (clientHolds(r, rep->tag)) {
    w.WriteHeader(304);
    return;
  }
  if (rep->coding != encoding::Coding::kIdentity) {
    h.Set("Content-Type", type);
    h.Set("Content-Encoding", encoding::Name(rep->coding));
    h.Set("Content-Length", std::to_string(rep->encoded.size()));
  }
  // A client that went away is nobody's failure to report: the rendering has ended.
  if (!rep->Sent().empty()) (void)w.Write(rep->Sent());
}

}  // namespace

http::Middleware deliveryMiddleware(DeliveryOptions options) {
  return [options](http::Handler next) -> http::Handler {
    return [options, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
      HoldingWriter held(w, r, options.holdLimit);
      next(held, r);
      if (held.holding()) deliver(w, r, held.TakeBody(), options);
    };
  };
}

}  // namespace morgenfeld::server
