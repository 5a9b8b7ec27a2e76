/*
 * Checks compression by sending generated inputs through Compress and Decompress and decoding the
 * packed bytes a second time with zlib or the brotli library. Further tests give Decompress
 * damaged, joined and oversized bodies: a damaged or too large one must yield an error and no
 * output. The generators are deterministic, so a failure repeats with the same bytes. The last
 * test covers which media types count as compressible.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

#include "internal/platform/encoding/encoding.h"

namespace {

namespace enc = morgenfeld::platform::encoding;
using enc::Coding;

// Text that compresses well, as style sheets and scripts do.
std::string Repetitive(size_t size) {
  std::string out;
  while (out.size() < size) {
    // The numbers come from the length before the append, so the first rule is .c0 with 0px. Lines
    // vary a little without randomness, and the resize below cuts the last one to reach the exact
    // size.
    out += ".c" + std::to_string(out.size() % 97) +
           "{margin:0 auto;padding:" + std::to_string(out.size() % 13) + "px}\n";
  }
  out.resize(size);
  return out;
}

std::string Noise(size_t size, uint32_t seed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes with any library.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Decoded by the libraries directly, so that a fault shared by both directions of ours shows.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window; the added 16 makes zlib accept a gzip wrapper only, so a zlib stream
  // would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int code = Z_OK;
  // Z_OK means there may be more to come. A truncated input ends the loop too, with Z_BUF_ERROR
  // once no progress is possible, and then fails the check below.
  while (code == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    code = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(code, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string Unbrotli(const std::string& data, size_t size) {
  std::string out(size, '\0');
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

TEST(Compress, RoundTripsEveryCodingAndLevel) {
  const std::string inputs[] = {
      "",
      "a",
      std::string("\0\x01\xff\x80 binary\0", 12),
      Repetitive(300),
      Repetitive(200'000),  // several chunks of the decoders
      Noise(70'000, 1),     // does not compress: the output is longer than the input
  };
  struct Level {
    Coding coding;
    int level;
  } levels[] = {
      {Coding::kBrotli, 0},
      {Coding::kBrotli, 5},
      {Coding::kBrotli, 11},
      {Coding::kGzip, 0},
      {Coding::kGzip, 1},
      {Coding::kGzip, 6},
      {Coding::kGzip, 9},
      // Levels outside the range are taken as its nearest end.
      {Coding::kBrotli, -3},
      {Coding::kBrotli, 99},
      {Coding::kGzip, -1},
      {Coding::kGzip, 42},
  };
  for (const Level& l : levels) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::string(enc::Name(l.coding)) + " level " + std::to_string(l.level) + ", " +
                   std::to_string(in.size()) + " bytes");
      auto [packed, err] = enc::Compress(l.coding, in, l.level);
      ASSERT_FALSE(err) << err.Message();
      auto [back, err2] = enc::Decompress(l.coding, packed);
      ASSERT_FALSE(err2) << err2.Message();
      EXPECT_TRUE(back == in);
      if (l.coding == Coding::kGzip) {
        EXPECT_TRUE(Gunzip(packed) == in);
      } else {
        // The spare byte lets output that is one byte too long decode and then compare unequal. It
        // also keeps the buffer from being of size zero for the empty input.
        EXPECT_TRUE(Unbrotli(packed, in.size() + 1) == in);
      }
    }
  }
}

TEST(Compress, ShrinksText) {
  std::string text = Repetitive(20'000);
  for (Coding c : {Coding::kBrotli, Coding::kGzip}) {
    auto [packed, err] = enc::Compress(c, text, 9);
    ASSERT_FALSE(err);
    EXPECT_LT(packed.size(), text.size() / 5) << enc::Name(c);
  }
  // Gzip output starts with the gzip magic, not a zlib header.
  auto [gz, err] = enc::Compress(Coding::kGzip, text, 9);
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
}

TEST(Compress, IdentityKeepsTheBytes) {
  std::string bytes("x\0y", 3);
  auto [same, err] = enc::Compress(Coding::kIdentity, bytes, 9);
  EXPECT_FALSE(err);
  EXPECT_EQ(same, bytes);
  auto [back, err2] = enc::Decompress(Coding::kIdentity, bytes);
  EXPECT_FALSE(err2);
  EXPECT_EQ(back, bytes);
}

std::string Packed(Coding c, const std::string& in) {
  auto [packed, err] = enc::Compress(c, in, 6);
  EXPECT_FALSE(err);
  return packed;
}

TEST(Decompress, RejectsBrokenInput) {
  const std::string text = Repetitive(5000);
  for (Coding c : {Coding::kBrotli, Coding::kGzip}) {
    SCOPED_TRACE(enc::Name(c));
    const std::string good = Packed(c, text);
    std::string flipped = good;
    // Turns over four bits of the middle byte and keeps the length.
    flipped[good.size() / 2] ^= 0x55;
    std::string badCheck = good;
    // The trailer is 8 bytes, the CRC-32 and then the length, so size - 6 is the third byte of the
    // CRC. The compressed data stays intact, and just the check can reveal the fault.
    if (c == Coding::kGzip) badCheck[good.size() - 6] ^= 1;  // the CRC-32 of the trailer
    const std::string cases[] = {
        "",
        "not encoded at all, just text",
        good.substr(0, good.size() / 2),  // cut off
        good.substr(0, good.size() - 1),
        good + "trailing",  // bytes after the end
        flipped,
        c == Coding::kGzip ? badCheck : flipped,
    };
    for (const std::string& bad : cases) {
      auto [out, err] = enc::Decompress(c, bad);
      EXPECT_TRUE(err) << "accepted " << bad.size() << " bytes";
      // Bytes decoded before the fault was met must not be handed out.
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Decompress, GzipMembersFollowingEachOtherAreOneBody) {
  // The gzip format lets members follow each other, unlike the stray text after the end in the
  // test above, which is an error.
  std::string two = Packed(Coding::kGzip, "first ") + Packed(Coding::kGzip, "second");
  auto [out, err] = enc::Decompress(Coding::kGzip, two);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "first second");
}

TEST(Decompress, StopsAtTheLimit) {
  // A small input that decodes to much more: the decoder must stop at the limit, not after.
  const std::string zeros(8 << 20, '\0');
  for (Coding c : {Coding::kBrotli, Coding::kGzip}) {
    SCOPED_TRACE(enc::Name(c));
    // 8 MiB of zeros must pack to less than 64 KiB, while the limit given below is 1 MiB, an
    // eighth of what they decode to.
    const std::string bomb = Packed(c, zeros);
    EXPECT_LT(bomb.size(), 64u << 10);
    auto [out, err] = enc::Decompress(c, bomb, 1 << 20);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Message().find("larger than 1048576 bytes"), std::string::npos) << err.Message();
    EXPECT_TRUE(out.empty());

    // Exactly at the limit is fine; one byte less is not.
    const std::string text = Repetitive(100'000);
    const std::string packed = Packed(c, text);
    EXPECT_FALSE(enc::Decompress(c, packed, text.size()).error());
    EXPECT_TRUE(enc::Decompress(c, packed, text.size() - 1).error());
    // A limit of 0 is a real limit, not the absence of one: a single byte is too much, and an
    // empty body still fits.
    EXPECT_TRUE(enc::Decompress(c, Packed(c, "x"), 0).error());
    EXPECT_FALSE(enc::Decompress(c, Packed(c, ""), 0).error());
  }
  EXPECT_TRUE(enc::Decompress(Coding::kIdentity, "abc", 2).error());
  EXPECT_FALSE(enc::Decompress(Coding::kIdentity, "abc", 3).error());
}

TEST(Compressible, TextLikeTypesOnly) {
  struct Case {
    const char* type;
    bool want;
  } cases[] = {
      {"text/css; charset=utf-8", true},
      {"text/plain", true},
      {"text/html;charset=utf-8", true},
      {"TEXT/JavaScript; charset=utf-8", true},
      {"text/javascript", true},
      {"application/javascript", true},
      {"application/json", true},
      {"application/ld+json", true},
      {"application/problem+JSON", true},
      {"application/xml", true},
      {"application/atom+xml; charset=utf-8", true},
      {"image/svg+xml", true},
      {"  text/css  ", true},
      {"image/png", false},
      {"image/webp", false},
      {"font/woff2", false},
      {"application/octet-stream", false},
      {"application/zip", false},
      {"application/jsonx", false},
      {"image/xml", false},
      {"video/mp4", false},
      {"", false},
      {"text", false},
      {"text/", false},
      {"/css", false},
      {"; charset=utf-8", false},
  };
  // Case, surrounding blanks and parameters do not matter, and the suffixes +json and +xml count.
  // Names must match whole, so application/jsonx is refused, as is a type with either half
  // missing.
  for (const Case& c : cases) {
    EXPECT_EQ(enc::Compressible(c.type), c.want) << c.type;
  }
}

}  // namespace
