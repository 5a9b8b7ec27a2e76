#include "internal/platform/http/delivery/delivery.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/delivery/representation.h"

namespace morgenfeld::platform::http::delivery {

namespace http = platform::http;
namespace errors = platform::errors;
namespace encoding = platform::encoding;

namespace {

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
    http::AddVary(h, "Accept-Encoding");
    coding = encoding::Negotiate(r.header.Values("Accept-Encoding"));
  }
  std::shared_ptr<const Representation> rep =
      Represent(std::move(body), coding, levelOf(coding, options));
  h.Set("ETag", rep->tag);
  if ((r.method == "GET" || r.method == "HEAD") && http::NoneMatch(r, rep->tag)) {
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

}  // namespace morgenfeld::platform::http::delivery
