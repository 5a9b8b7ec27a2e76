#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <memory>

#include "internal/platform/encoding/coders.h"

namespace morgenfeld::platform::encoding::detail {
namespace {

// 4 MiB, the encoder's default window: a decoder needs no more memory than that for it.
constexpr int kWindowBits = BROTLI_DEFAULT_WINDOW;
constexpr size_t kChunk = 64 << 10;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

errors::Result<std::string> BrotliCompress(std::string_view data, int quality) {
  size_t bound = BrotliEncoderMaxCompressedSize(data.size());
  if (bound == 0) return errors::New("brotli: input too large to compress");
  std::string out(bound, '\0');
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
    size_t remaining = limit - used;
    size_t room = remaining >= kChunk ? kChunk : remaining + 1;
    out.resize(used + room);
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t outLeft = room;
    BrotliDecoderResult res =
        BrotliDecoderDecompressStream(state.get(), &inLeft, &in, &outLeft, &next, nullptr);
    out.resize(used + room - outLeft);
    if (out.size() > limit) return TooLarge("brotli", limit);
    switch (res) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (inLeft != 0) return errors::New("brotli: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return errors::New("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    return errors::New(std::string("brotli: malformed stream: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace morgenfeld::platform::encoding::detail
