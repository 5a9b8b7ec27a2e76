#include "internal/handlers/handleimage/answer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::handleimage {

namespace http = platform::http;
namespace mlog = platform::log;
namespace encoding = platform::encoding;

namespace {

// An SVG image is compressed afresh for every answer, so at the fastest level (brotli quality 1,
// gzip level 1): on drawings of 3 to 8 KB it saves over 90% of what brotli 5 or gzip 6 save, for
// a quarter (brotli) to two thirds (gzip) of their instructions.
constexpr int kTextLevel = 1;

// The tags one thread made last. Its tasks never suspend while they use it, so it needs no lock.
class RecentTags {
 public:
  std::string Tag(std::string_view bytes) {
    const size_t hash = std::hash<std::string_view>{}(bytes);
    Slot* oldest = &slots_[0];
    for (Slot& slot : slots_) {
      if (slot.used != 0 && slot.size == bytes.size() && slot.hash == hash) {
        slot.used = ++clock_;
        return slot.tag;
      }
      if (slot.used < oldest->used) oldest = &slot;
    }
    *oldest = {bytes.size(), hash, ++clock_, encoding::StrongTag(bytes)};
    return oldest->tag;
  }

 private:
  struct Slot {
    size_t size = 0;
    size_t hash = 0;
    uint64_t used = 0;  // 0: empty
    std::string tag;
  };
  std::array<Slot, 64> slots_;
  uint64_t clock_ = 0;
};

// `bytes` in the coding the request prefers, or empty text (and identity) when that is identity
// or encoding does not make them smaller.
std::pair<encoding::Coding, std::string> Encode(const http::Request& r, std::string_view bytes) {
  encoding::Coding coding = encoding::Negotiate(r.header.Values("Accept-Encoding"));
  if (coding == encoding::Coding::kIdentity) return {};
  auto [encoded, err] = encoding::Compress(coding, bytes, kTextLevel);
  if (err) {
    mlog::Error("could not compress image", {{"err", err}, {"coding", encoding::Name(coding)}});
    return {};
  }
  if (encoded.size() >= bytes.size()) return {};
  return {coding, std::move(encoded)};
}

}  // namespace

std::string TagOf(std::string_view bytes) {
  thread_local RecentTags recent;
  return recent.Tag(bytes);
}

void Send(http::ResponseWriter& w, const http::Request& r, const std::string& bytes, bool text) {
  http::Header& h = w.header();
  std::pair<encoding::Coding, std::string> encoded;
  if (text && bytes.size() >= encoding::kMinCompressSize) {
    http::AddVary(h, "Accept-Encoding");
    encoded = Encode(r, bytes);
  }
  const bool identity = encoded.first == encoding::Coding::kIdentity;
  const std::string& sent = identity ? bytes : encoded.second;
  const std::string tag = TagOf(sent);
  h.Set("ETag", tag);
  if (http::NoneMatch(r, tag)) {
    w.WriteHeader(304);
    return;
  }
  if (!identity) h.Set("Content-Encoding", encoding::Name(encoded.first));
  h.Set("Content-Length", std::to_string(sent.size()));
  (void)w.Write(sent);
}

}  // namespace morgenfeld::handleimage
