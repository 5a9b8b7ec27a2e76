/*
 * Routes each call by its Coding to the brotli or gzip functions in detail, after clamping the
 * level to the range their declarations ask for. Identity needs no codec, so it leaves each switch
 * and is handled below it.
 */
#include <algorithm>

#include "internal/platform/encoding/coders.h"
#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::platform::encoding {

errors::Result<std::string> Compress(Coding c, std::string_view data, int level) {
  switch (c) {
    case Coding::kBrotli:
      return detail::BrotliCompress(data, std::clamp(level, 0, 11));
    case Coding::kGzip:
      // A level of 11, valid for brotli, becomes 9 here, and -1 becomes 0, so zlib's default level
      // cannot be asked for.
      return detail::GzipCompress(data, std::clamp(level, 0, 9));
    case Coding::kIdentity:
      break;
  }
  return std::string(data);
}

std::unique_ptr<Encoder> NewEncoder(Coding c, int level) {
  switch (c) {
    case Coding::kBrotli:
      return detail::NewBrotliEncoder(std::clamp(level, 0, 11));
    case Coding::kGzip:
      return detail::NewGzipEncoder(std::clamp(level, 0, 9));
    case Coding::kIdentity:
      break;
  }
  return nullptr;
}

errors::Result<std::string> Decompress(Coding c, std::string_view data, size_t limit) {
  switch (c) {
    case Coding::kBrotli:
      return detail::BrotliDecompress(data, limit);
    case Coding::kGzip:
      return detail::GzipDecompress(data, limit);
    case Coding::kIdentity:
      break;
  }
  // Exactly `limit` bytes still pass: with a limit of 4, 4 bytes are copied and 5 are refused
  // before any copy.
  if (data.size() > limit) return detail::TooLarge("identity", limit);
  return std::string(data);
}

namespace detail {

errors::Error TooLarge(std::string_view coding, size_t limit) {
  return errors::New(std::string(coding) + ": decoded data larger than " + std::to_string(limit) +
                     " bytes");
}

}  // namespace detail
}  // namespace morgenfeld::platform::encoding
