// Content codings of HTTP responses: choosing one for a request (Accept-Encoding), which content
// types are worth compressing, brotli and gzip in both directions, and strong entity tags.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::encoding {

enum class Coding { kIdentity, kGzip, kBrotli };

// The coding's token in Content-Encoding: "br", "gzip"; empty for identity. Thread-safe.
std::string_view Name(Coding c);

// Picks the response coding for a request by RFC 9110 section 12.5.3. `values` are all the
// Accept-Encoding field values of the request (several field lines count as one list). Each
// member is a coding name, "identity" or "*", with an optional weight "q=" (0 to 1, at most three
// decimals; q=0 refuses the coding); names and "q" compare without regard to case, blanks around
// members and parameters are allowed, other parameters are skipped, and a member that breaks the
// grammar (a bad name, a malformed or repeated q) is ignored. A coding named more than once takes
// its first weight. "*" stands for every coding the member list does not name; "x-gzip" is gzip.
//
// The result is the acceptable coding with the highest weight, brotli before gzip at equal
// weight. Identity competes only with a weight of its own ("identity;q=..." or, when not named,
// that of "*") and wins only with a strictly higher one. Identity is returned when no coding has
// a weight above 0, when the header is absent (empty `values`) or empty, and also when the client
// refused identity ("identity;q=0", "*;q=0") but accepts nothing else, as this server sends no
// 406. Thread-safe, never fails, allocates nothing.
Coding Negotiate(const std::vector<std::string>& values);

// The same choice among the codings `offered` (identity is always possible and need not be
// listed), for a representation that exists in some codings only.
Coding Negotiate(const std::vector<std::string>& values, std::span<const Coding> offered);

// Whether a response of this Content-Type is worth compressing: text/*, JavaScript
// (application/javascript, text/javascript), JSON (application/json, +json), XML
// (application/xml, +xml), SVG (image/svg+xml). Parameters (charset) are ignored, the type
// compares without regard to case. Thread-safe.
bool Compressible(std::string_view contentType);

// Bodies shorter than this are never compressed.
inline constexpr size_t kMinCompressSize = 256;

// `data` encoded with `c` at `level`: brotli quality 0..11 (window 4 MiB); gzip the zlib level
// 0..9 in a gzip wrapper. A level outside the range is taken as its nearest end. An error only
// when the library fails (out of memory). Identity returns the bytes unchanged. Thread-safe.
errors::Result<std::string> Compress(Coding c, std::string_view data, int level);

// Where an Encoder puts the encoded bytes it has made; an error it returns ends the call that
// made them and is returned from it.
using Sink = std::function<errors::Error(std::string_view encoded)>;

// A compressor fed in pieces, for a body too long to hold whole: it holds no more than its
// window and one output buffer, whatever the length of the body. Used by one thread at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses `data`, handing `sink` what the encoder has ready (perhaps nothing). An error
  // from the library or from `sink`; the stream is then unusable.
  virtual errors::Error Write(std::string_view data, const Sink& sink) = 0;
  // Hands `sink` everything written so far in a form a decoder can read up to that point, at
  // some cost in compression.
  virtual errors::Error Flush(const Sink& sink) = 0;
  // Ends the stream and hands `sink` its rest; nothing may be written after it.
  virtual errors::Error Finish(const Sink& sink) = 0;
};

// An encoder of `c` at `level` (as Compress; brotli with a 1 MiB window, so that a long body
// costs a bounded amount of memory); null for identity or when the library cannot start one
// (out of memory). Thread-safe.
std::unique_ptr<Encoder> NewEncoder(Coding c, int level);

// The original bytes of `data` encoded with `c`. Gzip may be several members one after the
// other. An error for malformed or truncated input, for bytes after the end of the encoded
// stream, and for an output beyond `limit` bytes (identity: an input beyond it). For tests,
// fuzzing and any reader of encoded data. Thread-safe.
errors::Result<std::string> Decompress(Coding c, std::string_view data, size_t limit = 64 << 20);

// A strong entity tag for `bytes`, quoted: "\"" + 22 characters of unpadded URL-safe base64 of
// the first 16 bytes of SHA-256(bytes) + "\"". When a representation is encoded, the tag is that
// of the ENCODED bytes, so that each representation has its own tag. Thread-safe, never fails.
std::string StrongTag(std::string_view bytes);

}  // namespace morgenfeld::platform::encoding
