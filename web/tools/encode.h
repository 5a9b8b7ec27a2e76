// The encoded forms the build embeds beside a file, made once at build time so that serving one
// costs no compression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::web::tools {

struct Form {
  platform::encoding::Coding coding;
  std::string data;
};

// The forms worth keeping of the file `name` with the bytes `data`: none when its type (by the
// file server's rules: extension, else sniffed) is not worth compressing or it is shorter than
// kMinCompressSize; otherwise brotli at quality 11 and gzip by zopfli, each only when smaller
// than `data`, in that order. An error when a compressor fails.
platform::errors::Result<std::vector<Form>> EncodedForms(std::string_view name,
                                                         std::string_view data);

}  // namespace morgenfeld::web::tools
