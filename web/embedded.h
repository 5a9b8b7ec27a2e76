// The files compiled into the executable, as the build's generated source lists them, each with
// its content-hashed name, the encoded forms the build made of it and the entity tag of every
// form.
#pragma once

#include <span>
#include <string_view>

#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::web::embedded {

// One encoded form of a file.
struct Encoded {
  platform::encoding::Coding coding;  // brotli or gzip
  std::string_view data;              // the encoded bytes, alive for the whole process
  std::string_view etag;              // the strong entity tag of `data`, quoted
};

struct File {
  std::string_view path;  // "/"-separated, relative to the set's root ("static/robots.txt")
  // `path` with ".HASH" before the extension of its last segment (at its end without one), HASH
  // being the first 8 hex digits of the SHA-256 of `data`: "static/robots.1a2b3c4d.txt".
  std::string_view hashedPath;
  std::string_view data;  // the bytes, alive for the whole process
  std::string_view etag;  // the strong entity tag of `data`, quoted
  // Brotli (quality 11) then gzip (zopfli), each only where the file's type is worth compressing,
  // it has at least kMinCompressSize bytes and the encoded form came out smaller than `data`.
  std::span<const Encoded> encoded;
};

// Every built-in file, in the order the build listed them. Safe from many threads.
std::span<const File> Files();

}  // namespace morgenfeld::web::embedded
