#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "internal/platform/codec/base64.h"
#include "internal/platform/encoding/encoding.h"

namespace morgenfeld::platform::encoding {
namespace {

// 16 bytes of the digest are 128 bits: far beyond any chance of two files sharing a tag.
constexpr size_t kTagBytes = 16;

}  // namespace

std::string StrongTag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 of the default provider fails only when OpenSSL itself is broken. A made-up tag
  // would let caches keep stale bytes, so the process stops instead.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size < kTagBytes) {
    std::fputs("encoding: SHA-256 is not available\n", stderr);
    std::abort();
  }
  std::string_view head(reinterpret_cast<const char*>(digest), kTagBytes);
  return "\"" + codec::EncodeBase64URL(head) + "\"";
}

}  // namespace morgenfeld::platform::encoding
