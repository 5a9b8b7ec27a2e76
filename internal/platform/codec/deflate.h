// Raw DEFLATE (no zlib or gzip framing).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::codec {

// Compresses `bytes` into one finished raw DEFLATE stream at level 9. An error only if the
// compressor fails. Safe from many threads.
errors::Result<std::string> Deflate(std::string_view bytes);

// Inflates one raw DEFLATE stream up to its final block; bytes after it are ignored. A truncated
// or corrupt stream, or one that inflates to more than `limit` bytes, gives an error and an empty
// result. Safe from many threads.
errors::Result<std::string> Inflate(std::string_view compressed,
                                    size_t limit = std::numeric_limits<size_t>::max());

}  // namespace morgenfeld::platform::codec
