// How an image's bytes go out: its coding, length and strong entity tag, or 304 Not Modified.
// Not part of the endpoint's contract; split off so that it can be tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace morgenfeld::handleimage {

// The strong tag (encoding::StrongTag) of `bytes`. The tags this thread made last are kept by
// the length and hash of their bytes, so that an image sent again costs a hash instead of a
// SHA-256. Thread-safe: every thread keeps its own.
std::string TagOf(std::string_view bytes);

// Sends `bytes` as the answer of `r` with status 200, Content-Length and an ETag of the bytes
// sent, or status 304 with the ETag and no body when the client holds them (http::NoneMatch).
// `text` bytes (an SVG image) of at least encoding::kMinCompressSize bytes go out in the coding
// encoding::Negotiate picks from Accept-Encoding (with Content-Encoding, and Accept-Encoding added
// to Vary when missing); any other image as it is, being compressed already. A failed write is not
// reported: the client went away. Call from the request's task.
void Send(platform::http::ResponseWriter& w, const platform::http::Request& r,
          const std::string& bytes, bool text);

}  // namespace morgenfeld::handleimage
