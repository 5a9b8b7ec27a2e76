#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "internal/platform/encoding/coders.h"

namespace morgenfeld::platform::encoding::detail {
namespace {

// Window bits 15 with 16 added: the zlib codec with a gzip header and trailer.
constexpr int kGzipWindow = 15 + 16;
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 64 << 10;
// zlib counts in unsigned int; longer inputs are handed over in pieces.
constexpr size_t kMaxPiece = UINT_MAX;

errors::Error ZlibError(std::string_view what, const z_stream& z, int code) {
  std::string text = "gzip: " + std::string(what);
  text += z.msg != nullptr ? std::string(": ") + z.msg : ": zlib error " + std::to_string(code);
  return errors::New(std::move(text));
}

// Hands zlib the next piece of the input that is left.
void Feed(z_stream& z, std::string_view& rest) {
  if (z.avail_in != 0 || rest.empty()) return;
  size_t n = rest.size() < kMaxPiece ? rest.size() : kMaxPiece;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  z.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

// Deflates in pieces, handing each piece of output to a sink: both the whole-body compression
// and the stream of a body too long to hold are made by it.
class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() = default;
  ~GzipEncoder() override {
    if (status_ == Z_OK) deflateEnd(&z_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Z_OK, or zlib's code when it cannot start.
  int Start(int level) {
    status_ = deflateInit2(&z_, level, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY);
    return status_;
  }
  const z_stream& stream() const { return z_; }
  // The most a body of `size` bytes can take once compressed; after Start.
  size_t Bound(size_t size) { return deflateBound(&z_, size); }

  errors::Error Write(std::string_view data, const Sink& sink) override {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kMaxPiece);
      if (errors::Error err = run(Z_NO_FLUSH, data.substr(0, n), sink)) return err;
      data.remove_prefix(n);
    }
    return {};
  }
  errors::Error Flush(const Sink& sink) override { return run(Z_SYNC_FLUSH, {}, sink); }
  errors::Error Finish(const Sink& sink) override { return run(Z_FINISH, {}, sink); }

 private:
  // Deflates `data` (at most kMaxPiece bytes) until zlib has taken all of it and, for a flush,
  // has no more output.
  errors::Error run(int flush, std::string_view data, const Sink& sink) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int code = deflate(&z_, flush);
      if (code == Z_STREAM_ERROR) return ZlibError("compression failed", z_, code);
      if (size_t made = out_.size() - z_.avail_out; made != 0) {
        if (errors::Error err = sink({reinterpret_cast<const char*>(out_.data()), made})) {
          return err;
        }
      }
      if (code == Z_STREAM_END) return {};
      // Room left in the buffer means zlib has nothing more to give for this call.
      if (z_.avail_out != 0 && z_.avail_in == 0 && flush != Z_FINISH) return {};
    }
  }

  z_stream z_{};
  int status_ = Z_STREAM_ERROR;
  std::array<Bytef, kChunk> out_{};
};

class Inflater {
 public:
  Inflater() { status_ = inflateInit2(&z_, kGzipWindow); }
  ~Inflater() {
    if (status_ == Z_OK) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  errors::Result<std::string> Run(std::string_view data, size_t limit) {
    if (status_ != Z_OK) return ZlibError("cannot start the decompressor", z_, status_);
    if (data.empty()) return errors::New("gzip: empty input");
    std::string out;
    std::string_view rest = data;
    for (;;) {
      Feed(z_, rest);
      // Room for one more chunk, but never more than one byte past the limit: that byte shows
      // that the output would not fit.
      size_t used = out.size();
      size_t remaining = limit - used;
      size_t room = remaining >= kChunk ? kChunk : remaining + 1;
      out.resize(used + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data()) + used;
      z_.avail_out = static_cast<uInt>(room);
      int code = inflate(&z_, Z_NO_FLUSH);
      out.resize(used + room - z_.avail_out);
      if (out.size() > limit) return TooLarge("gzip", limit);
      if (code == Z_STREAM_END) {
        if (z_.avail_in == 0 && rest.empty()) return out;
        // Another member follows; anything that is not one is an error below.
        inflateReset(&z_);
        continue;
      }
      if (code == Z_BUF_ERROR && z_.avail_in == 0 && rest.empty()) {
        return errors::New("gzip: truncated stream");
      }
      if (code != Z_OK && code != Z_BUF_ERROR) return ZlibError("malformed stream", z_, code);
    }
  }

 private:
  z_stream z_{};
  int status_;
};

}  // namespace

errors::Result<std::string> GzipCompress(std::string_view data, int level) {
  // On the heap: its output buffer is too large for a task's stack.
  auto encoder = std::make_unique<GzipEncoder>();
  if (int code = encoder->Start(level); code != Z_OK) {
    return ZlibError("cannot start the compressor", encoder->stream(), code);
  }
  std::string out;
  out.reserve(encoder->Bound(data.size()));
  const Sink keep = [&out](std::string_view encoded) {
    out.append(encoded);
    return errors::Error();
  };
  if (auto err = encoder->Write(data, keep)) return err;
  if (auto err = encoder->Finish(keep)) return err;
  return out;
}

std::unique_ptr<Encoder> NewGzipEncoder(int level) {
  auto encoder = std::make_unique<GzipEncoder>();
  if (encoder->Start(level) != Z_OK) return nullptr;
  return encoder;
}

errors::Result<std::string> GzipDecompress(std::string_view data, size_t limit) {
  return Inflater().Run(data, limit);
}

}  // namespace morgenfeld::platform::encoding::detail
