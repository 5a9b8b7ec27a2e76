/*
 * Compresses and decompresses Brotli, either a whole string at once or as a stream. The stream
 * encoder sends writes, flushes and the finish through one loop, which fills a fixed buffer and
 * passes each filled part to the caller's sink. Decompression grows its output chunk by chunk, so
 * a small input that expands enormously is stopped soon after it passes the limit.
 */
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "internal/platform/encoding/coders.h"

namespace morgenfeld::platform::encoding::detail {
namespace {

// 4 MiB, the encoder's default window: a decoder needs no more memory than that for it.
constexpr int kWindowBits = BROTLI_DEFAULT_WINDOW;
// A stream's window, 1 MiB: the encoder's memory and a decoder's stay small for bodies of any
// length, and pages gain little from a longer one.
constexpr int kStreamWindowBits = 20;
constexpr size_t kChunk = 64 << 10;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Compresses in pieces, handing each piece of output to a sink.
class BrotliEncoder final : public Encoder {
 public:
  // Takes ownership of `state`, which the destructor frees; copying is deleted so that it is freed
  // once.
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
  // Repeats the same operation until the library has taken all input and given out all output. A
  // write may hand nothing to the sink, as the encoder can hold data back until a flush or the
  // finish.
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
        // The view points into `out_`, which the next round overwrites, so the sink has to use or
        // copy the bytes before it returns.
        if (errors::Error err = sink({reinterpret_cast<const char*>(out_.data()), made})) {
          return err;
        }
      }
      // For a finish, consumed input is not enough: the stream's end must have been produced as
      // well.
      const bool done =
          op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_) != 0 : inLeft == 0;
      if (done && BrotliEncoderHasMoreOutput(state_) == 0) return {};
    }
  }

  BrotliEncoderState* state_;
  std::array<uint8_t, kChunk> out_{};
};

}  // namespace

errors::Result<std::string> BrotliCompress(std::string_view data, int quality) {
  size_t bound = BrotliEncoderMaxCompressedSize(data.size());
  // The library returns 0 when the bound does not fit in size_t.
  if (bound == 0) return errors::New("brotli: input too large to compress");
  std::string out(bound, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length.
  size_t size = out.size();
  if (BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const uint8_t*>(data.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) == BROTLI_FALSE) {
    return errors::New("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

errors::Result<std::string> BrotliDecompress(std::string_view data, size_t limit) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return errors::New("brotli: out of memory");
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t inLeft = data.size();
  std::string out;
  for (;;) {
    // Room for one more chunk, but never more than one byte past the limit: that byte shows that
    // the output would not fit.
    size_t used = out.size();
    // Cannot wrap, since the check after each round keeps the output within the limit. With a
    // limit of 100 and no output yet, the room is 101, and a 101st byte means failure. One is
    // added only below kChunk, so even the largest limit does not overflow.
    size_t remaining = limit - used;
    size_t room = remaining >= kChunk ? kChunk : remaining + 1;
    out.resize(used + room);
    // Taken anew each round, because the resize may have moved the string.
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t outLeft = room;
    BrotliDecoderResult res =
        BrotliDecoderDecompressStream(state.get(), &inLeft, &in, &outLeft, &next, nullptr);
    out.resize(used + room - outLeft);
    if (out.size() > limit) return TooLarge("brotli", limit);
    switch (res) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Unlike Inflate, which ignores bytes after its stream, this refuses them.
        if (inLeft != 0) return errors::New("brotli: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The decoder was given the whole input at the start, so wanting more means that the end is
      // missing.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return errors::New("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    return errors::New(std::string("brotli: malformed stream: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

// Returns nullptr when the library cannot create an encoder, so callers must check.
std::unique_ptr<Encoder> NewBrotliEncoder(int quality) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return nullptr;
  // Parameters must be set before the first data; the library refuses changes once encoding has
  // begun.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, kStreamWindowBits);
  return std::make_unique<BrotliEncoder>(state);
}

}  // namespace morgenfeld::platform::encoding::detail
