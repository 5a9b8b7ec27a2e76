// The codecs behind Compress and Decompress; not part of the library's contract.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::encoding::detail {

// Brotli at `quality` 0..11; an error when the encoder fails.
errors::Result<std::string> BrotliCompress(std::string_view data, int quality);
// A brotli stream encoder at `quality` 0..11 with a 1 MiB window; null when out of memory.
std::unique_ptr<Encoder> NewBrotliEncoder(int quality);
// One brotli stream and nothing after it, at most `limit` bytes decoded.
errors::Result<std::string> BrotliDecompress(std::string_view data, size_t limit);

// Gzip (RFC 1952) at the zlib `level` 0..9; an error when zlib fails.
errors::Result<std::string> GzipCompress(std::string_view data, int level);
// A gzip stream encoder at the zlib `level` 0..9; null when zlib cannot start one.
std::unique_ptr<Encoder> NewGzipEncoder(int level);
// One or more gzip members and nothing after them, at most `limit` bytes decoded.
errors::Result<std::string> GzipDecompress(std::string_view data, size_t limit);

// The error for an output that would pass `limit`.
errors::Error TooLarge(std::string_view coding, size_t limit);

}  // namespace morgenfeld::platform::encoding::detail
