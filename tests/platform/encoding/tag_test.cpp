/*
 * Checks that StrongTag gives the first 16 bytes of the SHA-256 in URL-safe base64 between double
 * quotes, first against known digests and then by the form and distinctness of tags for several
 * inputs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/platform/codec/base64.h"
#include "internal/platform/encoding/encoding.h"

namespace {

namespace enc = morgenfeld::platform::encoding;
namespace codec = morgenfeld::platform::codec;

TEST(StrongTag, IsTheQuotedHeadOfTheSha256) {
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad.
  const std::string head("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23", 16);
  EXPECT_EQ(enc::StrongTag("abc"), "\"" + codec::EncodeBase64URL(head) + "\"");
  EXPECT_EQ(enc::StrongTag("abc"), "\"ungWv48Bz-pBQUDeXa4iIw\"");
  // SHA-256 of nothing starts e3b0c442 98fc1c14 9afbf4c8 996fb924.
  EXPECT_EQ(enc::StrongTag(""), "\"47DEQpj8HBSa-_TImW-5JA\"");
}

TEST(StrongTag, DiffersForDifferentBytesAndFitsAnEntityTag) {
  std::set<std::string> tags;
  for (const std::string& bytes : {std::string(), std::string(1, '\0'), std::string(2, '\0'),
                                   std::string("a"), std::string("b"), std::string(100000, 'x')}) {
    std::string tag = enc::StrongTag(bytes);
    // 16 bytes are 128 bits, which take 22 characters of 6 bits without padding; the two quotes
    // make 24.
    ASSERT_EQ(tag.size(), 24u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(tag.substr(1, 22).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    tags.insert(tag);
  }
  // One tag for each input: even one and two zero bytes, which differ just in length, must not
  // share one.
  EXPECT_EQ(tags.size(), 6u);
}

}  // namespace
