// The delivery layer of the HTML pages: it holds a page's whole answer, so that the answer can
// carry a strong entity tag, be answered with 304 Not Modified, and be compressed in the coding
// the client accepts.
#pragma once

#include <cstddef>

#include "internal/platform/http/http.h"

namespace morgenfeld::platform::http::delivery {

struct DeliveryOptions {
  // The levels of on-the-fly compression (see encoding::Compress). Brotli 5 and gzip 6 were
  // chosen by instruction counts against bytes saved on the sample site's pages (README).
  int brotliQuality = 5;
  int gzipLevel = 6;
  // Answers longer than this go out as they are written, without validator, and compressed
  // only with `streamLong`.
  size_t holdLimit = 1024 * 1024;
  // Compresses answers of status 400 and above too (held as a 200 answer is, without validator
  // or 304).
  bool compressErrors = false;
  // False: answers below status 400 go out as they are written, for a handler that makes its
  // own representations but whose error pages are pages.
  bool holdSuccess = true;
  // Compresses an answer past `holdLimit` as it is written (encoding::NewEncoder), without
  // validator; a Flush of the handler flushes the encoder.
  bool streamLong = false;
};

// A wrapper that holds what `next` writes and sends it once `next` has returned. An answer of
// status 200 held whole gets:
//   - "ETag": the strong tag (encoding::StrongTag) of the bytes sent, so that each coding of a
//     body has its own tag;
//   - for GET and HEAD, status 304 with no body when a tag of "If-None-Match" (all its field
//     lines; weak comparison, "W/" ignored; "*" matches) equals that tag; the 304 keeps the
//     header fields set before (Cache-Control, Vary) and the ETag;
//   - when the body has at least encoding::kMinCompressSize bytes and a compressible type (its
//     Content-Type, else the one sniffed from its first bytes): "Accept-Encoding" added to
//     "Vary" when missing, and the coding that encoding::Negotiate picks from the request's
//     "Accept-Encoding"; an encoded answer carries Content-Encoding, its Content-Type and the
//     Content-Length of the encoded body. An identity answer goes out as `next` wrote it.
// With `compressErrors`, an answer of status 400 or more held whole is compressed by the same rule,
// without validator; without `holdSuccess` every answer below 400 is passed on as written. With
// `streamLong`, one beyond `holdLimit` bytes of such a status whose type is compressible goes out
// in the negotiated coding as it is written, without Content-Length or validator. Every other
// answer goes out as `next` wrote it, without validator or coding: one of another status (passed on
// as it is written), one beyond `holdLimit` bytes (from then on streamed as written), one that
// `next` marked encoded itself (Content-Encoding), and one whose request has ended (its context
// done: the client went away or the write time-out passed) before it was sent, which holds what a
// rendering cut short had written. While the answer is held, Flush sends nothing and returns the
// request context's error, so a rendering learns that nobody waits for it. A HEAD answer carries
// the header of the GET answer. The handlers it makes are safe from many threads when `next` is.
platform::http::Middleware deliveryMiddleware(DeliveryOptions options = {});

}  // namespace morgenfeld::platform::http::delivery
