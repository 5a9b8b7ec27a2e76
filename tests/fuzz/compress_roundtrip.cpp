// Brotli and gzip both ways. The first input byte picks what is done with the rest, the second a
// level or a limit:
//   mode 0: encode with brotli or gzip at one of a few levels, then decode: the input comes back,
//           also under a limit of exactly its size, and not under one byte less;
//   mode 1, 2: decode the rest as brotli or gzip under a limit: no crash, and a success stays
//           within the limit and encodes back to bytes that decode to the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/encoding/encoding.h"

namespace {

namespace enc = morgenfeld::platform::encoding;
using enc::Coding;

void Fail(const char* what) {
  std::fprintf(stderr, "compress_roundtrip: %s\n", what);
  std::abort();
}

void RoundTrip(uint8_t pick, std::string_view in) {
  const Coding c = pick & 1 ? Coding::kGzip : Coding::kBrotli;
  static constexpr int kBrotliLevels[] = {0, 5, 11};
  static constexpr int kGzipLevels[] = {1, 6, 9};
  const int level = (c == Coding::kBrotli ? kBrotliLevels : kGzipLevels)[(pick >> 1) % 3];
  auto [packed, err] = enc::Compress(c, in, level);
  if (err) Fail("Compress failed");
  auto [back, err2] = enc::Decompress(c, packed, in.size());
  if (err2 || back != in) Fail("Decompress did not give the input back");
  if (!in.empty() && !enc::Decompress(c, packed, in.size() - 1).error()) {
    Fail("Decompress went past its limit");
  }
}

void Decode(Coding c, uint8_t pick, std::string_view in) {
  // Limits from 0 to 64 KiB: small enough that a stream which expands a lot meets them.
  const size_t limit = static_cast<size_t>(pick) * 257;
  auto [out, err] = enc::Decompress(c, in, limit);
  if (err) {
    if (!out.empty()) Fail("a failed Decompress returned bytes");
    return;
  }
  if (out.size() > limit) Fail("Decompress went past its limit");
  auto [again, err2] = enc::Compress(c, out, 1);
  if (err2) Fail("Compress failed");
  auto [back, err3] = enc::Decompress(c, again, limit);
  if (err3 || back != out) Fail("decoded bytes do not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      RoundTrip(data[1], rest);
      break;
    case 1:
      Decode(Coding::kBrotli, data[1], rest);
      break;
    default:
      Decode(Coding::kGzip, data[1], rest);
      break;
  }
  return 0;
}
