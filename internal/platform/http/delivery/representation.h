// The representations of whole answer bodies that the delivery layer sends: a body in the coding
// chosen for a request, with the strong entity tag of the bytes that go out. Each thread keeps
// the last ones it made, so that a page served again costs a comparison with the kept body of
// its length instead of a compression and a SHA-256.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::platform::http::delivery {

// A body in one coding and the entity tag of the bytes sent. Immutable once made.
struct Representation {
  // The body as the handler wrote it.
  std::string body;
  // The coding of what is sent: the one asked for, or identity when encoding failed or did not
  // make the body smaller.
  platform::encoding::Coding coding = platform::encoding::Coding::kIdentity;
  // The encoded bytes; empty for identity.
  std::string encoded;
  // StrongTag of the bytes sent.
  std::string tag;

  // The bytes that go out.
  std::string_view Sent() const {
    return coding == platform::encoding::Coding::kIdentity ? std::string_view(body)
                                                           : std::string_view(encoded);
  }
};

// Bodies longer than this are made afresh every time and never kept.
inline constexpr size_t kMaxKeptBody = 256 * 1024;
// What one thread keeps at most: this many representations, of this many bytes together.
inline constexpr size_t kMaxKept = 32;
inline constexpr size_t kMaxKeptBytes = 1024 * 1024;

// `body` in `coding` at `level` (brotli quality or gzip level, see encoding::Compress; ignored
// for identity). Taken from the representations this thread made last when one of the same body,
// coding and level is among them; otherwise made, logging "could not compress answer" at Error
// when the library fails (the result is then identity), and kept in place of the one used least
// recently. Never fails. Thread-safe: every thread keeps its own; the result stays valid as
// long as it is held, also after it has been dropped from the kept ones.
std::shared_ptr<const Representation> Represent(std::string body, platform::encoding::Coding coding,
                                                int level);

}  // namespace morgenfeld::platform::http::delivery
