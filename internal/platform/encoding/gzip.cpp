#include <zlib.h>

#include <climits>
#include <cstdint>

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

class Deflater {
 public:
  explicit Deflater(int level) {
    status_ = deflateInit2(&z_, level, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY);
  }
  ~Deflater() {
    if (status_ == Z_OK) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  errors::Result<std::string> Run(std::string_view data) {
    if (status_ != Z_OK) return ZlibError("cannot start the compressor", z_, status_);
    std::string out(deflateBound(&z_, data.size()), '\0');
    std::string_view rest = data;
    for (;;) {
      Feed(z_, rest);
      if (out.size() - z_.total_out < kChunk) out.resize(out.size() + kChunk);
      size_t room = out.size() - z_.total_out;
      z_.next_out = reinterpret_cast<Bytef*>(out.data()) + z_.total_out;
      z_.avail_out = static_cast<uInt>(room < kMaxPiece ? room : kMaxPiece);
      int flush = rest.empty() ? Z_FINISH : Z_NO_FLUSH;
      int code = deflate(&z_, flush);
      if (code == Z_STREAM_END) break;
      if (code != Z_OK && code != Z_BUF_ERROR) return ZlibError("compression failed", z_, code);
    }
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
  int status_;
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
  return Deflater(level).Run(data);
}

errors::Result<std::string> GzipDecompress(std::string_view data, size_t limit) {
  return Inflater().Run(data, limit);
}

}  // namespace morgenfeld::platform::encoding::detail
