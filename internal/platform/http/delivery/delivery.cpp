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

// The type of the answer in `h`: its Content-Type, else the one sniffed from `body`.
std::string typeOf(const http::Header& h, std::string_view body) {
  std::string type = h.Get("Content-Type");
  if (type.empty() && !body.empty()) type = http::DetectContentType(body);
  return type;
}

// The coding `r` gets for a body of `type`, noting in Vary that the answer depends on it.
encoding::Coding negotiate(http::Header& h, const http::Request& r, std::string_view type) {
  if (!encoding::Compressible(type)) return encoding::Coding::kIdentity;
  http::AddVary(h, "Accept-Encoding");
  return encoding::Negotiate(r.header.Values("Accept-Encoding"));
}

// Holds the answer of one request while it is of a status held and within the limit; passes
// everything on once it is not, through an encoder when the options ask for one.
class HoldingWriter final : public http::ResponseWriter {
 public:
  HoldingWriter(http::ResponseWriter& out, const http::Request& r, const DeliveryOptions& options)
      : out_(out), r_(r), options_(options) {}

  http::Header& header() override { return out_.header(); }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (!held(status)) {
      passing_ = true;
      out_.WriteHeader(status);
    }
  }

  errors::Error Write(std::string_view bytes) override {
    if (status_ == 0) {
      status_ = 200;
      passing_ = !held(200);
    }
    if (passing_) return pass(bytes);
    if (held_.size() + bytes.size() <= options_.holdLimit) {
      held_.append(bytes);
      return {};
    }
    passing_ = true;
    if (options_.streamLong && !header().Has("Content-Encoding")) startEncoder();
    if (status_ != 200) out_.WriteHeader(status_);
    std::string first = std::move(held_);
    if (auto err = pass(first)) return err;
    return pass(bytes);
  }

  errors::Error Flush() override {
    if (status_ == 0 && !held(200)) {
      status_ = 200;
      passing_ = true;
    }
    if (!passing_) return r_.ctx.Err();
    if (encoder_) {
      if (auto err = encoder_->Flush(sink())) return err;
    }
    return out_.Flush();
  }

  // Ends the encoded stream of an answer passed on through an encoder. A client that went away
  // is nobody's failure to report: the rendering has ended.
  void Finish() {
    if (encoder_) (void)encoder_->Finish(sink());
  }

  // Whether the whole answer is held: of a status held (set or implied), within the limit.
  bool holding() const { return !passing_ && held(status()); }
  int status() const { return status_ == 0 ? 200 : status_; }
  std::string TakeBody() { return std::move(held_); }

 private:
  bool held(int status) const {
    if (status >= 400) return options_.compressErrors;
    return status == 200 && options_.holdSuccess;
  }

  // Sets up the coding of a long answer from what is held of it; none when its type is not
  // worth compressing, the client takes none, or no encoder can be had.
  void startEncoder() {
    http::Header& h = header();
    const std::string type = typeOf(h, held_);
    const encoding::Coding coding = negotiate(h, r_, type);
    encoder_ = encoding::NewEncoder(coding, levelOf(coding, options_));
    if (!encoder_) return;
    h.Set("Content-Type", type);
    h.Set("Content-Encoding", encoding::Name(coding));
    h.Del("Content-Length");
  }

  encoding::Sink sink() {
    return [this](std::string_view encoded) { return out_.Write(encoded); };
  }

  errors::Error pass(std::string_view bytes) {
    if (!encoder_) return out_.Write(bytes);
    return encoder_->Write(bytes, sink());
  }

  http::ResponseWriter& out_;
  const http::Request& r_;
  const DeliveryOptions& options_;
  int status_ = 0;
  bool passing_ = false;
  std::string held_;
  std::unique_ptr<encoding::Encoder> encoder_;
};

// Sends a held answer of `status` as its representation for `r`: with validator and 304 for
// status 200, without for an error.
void deliver(http::ResponseWriter& w, const http::Request& r, int status, std::string body,
             const DeliveryOptions& options) {
  http::Header& h = w.header();
  const bool tagged = status == 200;
  // A rendering cut short by the end of its request goes out as it came, with no tag that a
  // cache could keep it by; so does a body its handler encoded itself.
  if (r.ctx.Err() || h.Has("Content-Encoding")) {
    if (!tagged) w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    return;
  }
  const std::string type = typeOf(h, body);
  encoding::Coding coding = encoding::Coding::kIdentity;
  if (body.size() >= encoding::kMinCompressSize) coding = negotiate(h, r, type);
  std::shared_ptr<const Representation> rep =
      Represent(std::move(body), coding, levelOf(coding, options));
  if (tagged) {
    h.Set("ETag", rep->tag);
    if ((r.method == "GET" || r.method == "HEAD") && http::NoneMatch(r, rep->tag)) {
      w.WriteHeader(304);
      return;
    }
  }
  if (rep->coding != encoding::Coding::kIdentity) {
    h.Set("Content-Type", type);
    h.Set("Content-Encoding", encoding::Name(rep->coding));
    h.Set("Content-Length", std::to_string(rep->encoded.size()));
  }
  if (!tagged) w.WriteHeader(status);
  // A client that went away is nobody's failure to report: the rendering has ended.
  if (!rep->Sent().empty()) (void)w.Write(rep->Sent());
}

}  // namespace

http::Middleware deliveryMiddleware(DeliveryOptions options) {
  return [options](http::Handler next) -> http::Handler {
    return [options, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
      HoldingWriter held(w, r, options);
      next(held, r);
      if (held.holding()) {
        deliver(w, r, held.status(), held.TakeBody(), options);
      } else {
        held.Finish();
      }
    };
  };
}

}  // namespace morgenfeld::platform::http::delivery
