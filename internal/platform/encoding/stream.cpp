#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::platform::encoding {
namespace {

// What the encoders hand their sink at a time.
constexpr size_t kOutChunk = 16 << 10;
// A 1 MiB window: the encoder's memory and a decoder's stay small for bodies of any length, and
// pages gain little from a longer one.
constexpr int kBrotliWindow = 20;
// Window bits 15 with 16 added: the zlib codec with a gzip header and trailer.
constexpr int kGzipWindow = 15 + 16;
constexpr int kMemLevel = 8;
// zlib counts in unsigned int; longer inputs are handed over in pieces.
constexpr size_t kMaxPiece = UINT_MAX;

class BrotliEncoder final : public Encoder {
 public:
  explicit BrotliEncoder(BrotliEncoderState* state) : state_(state) {}
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
  BrotliEncoder(const BrotliEncoder&) = delete;
  BrotliEncoder& operator=(const BrotliEncoder&) = delete;

  errors::Error Write(std::string_view data, const Sink& sink) override {
    return run(BROTLI_OPERATION_PROCESS, data, sink);
  }
  errors::Error Flush(const Sink& sink) override { return run(BROTLI_OPERATION_FLUSH, {}, sink); }
  errors::Error Finish(const Sink& sink) override { return run(BROTLI_OPERATION_FINISH, {}, sink); }

 private:
  errors::Error run(BrotliEncoderOperation op, std::string_view data, const Sink& sink) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
    size_t inLeft = data.size();
    for (;;) {
      uint8_t* next = out_.data();
      size_t outLeft = out_.size();
      if (BrotliEncoderCompressStream(state_, op, &inLeft, &in, &outLeft, &next, nullptr) ==
          BROTLI_FALSE) {
        return errors::New("brotli: compression failed");
      }
      if (size_t made = out_.size() - outLeft; made != 0) {
        if (errors::Error err = sink({reinterpret_cast<const char*>(out_.data()), made})) {
          return err;
        }
      }
      const bool done =
          op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_) != 0 : inLeft == 0;
      if (done && BrotliEncoderHasMoreOutput(state_) == 0) return {};
    }
  }

  BrotliEncoderState* state_;
  std::array<uint8_t, kOutChunk> out_{};
};

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() = default;
  ~GzipEncoder() override { deflateEnd(&z_); }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  bool Start(int level) {
    return deflateInit2(&z_, level, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }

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
      if (code == Z_STREAM_ERROR) return errors::New("gzip: compression failed");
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
  std::array<Bytef, kOutChunk> out_{};
};

}  // namespace

std::unique_ptr<Encoder> NewEncoder(Coding c, int level) {
  switch (c) {
    case Coding::kBrotli: {
      BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      if (state == nullptr) return nullptr;
      BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY,
                                static_cast<uint32_t>(std::clamp(level, 0, 11)));
      BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, kBrotliWindow);
      return std::make_unique<BrotliEncoder>(state);
    }
    case Coding::kGzip: {
      auto encoder = std::make_unique<GzipEncoder>();
      if (!encoder->Start(std::clamp(level, 0, 9))) return nullptr;
      return encoder;
    }
    case Coding::kIdentity:
      break;
  }
  return nullptr;
}

}  // namespace morgenfeld::platform::encoding
