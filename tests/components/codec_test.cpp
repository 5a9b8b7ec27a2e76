/*
 * Holds the base64 and raw deflate codecs to their contract, down to exact bytes and error texts.
 * The calls under test hand back a value with an error, and wherever input is refused the tests
 * also expect the value to be empty, so that no partial result gets out. Base64 is checked in its
 * padded standard form and its unpadded URL form. FullSizeDeflate drives zlib directly and
 * supplies the reference that Deflate must match byte for byte, which is stricter than a round
 * trip. The random inputs come from fixed seeds, so a failing run can be repeated.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "internal/platform/codec/base64.h"
#include "internal/platform/codec/deflate.h"

namespace morgenfeld::platform::codec {
namespace {

// One input with its two encodings: `standard` is padded with "=" to a multiple of four, `url` has
// no padding and uses "-" and "_" where the other has "+" and "/".
struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(EncodeBase64(v.bytes), v.standard);
    EXPECT_EQ(EncodeBase64URL(v.bytes), v.url);
    auto [std, stdErr] = DecodeBase64(v.standard);
    EXPECT_FALSE(stdErr) << v.standard << ": " << stdErr.Message();
    EXPECT_EQ(std, v.bytes);
    auto [url, urlErr] = DecodeBase64URL(v.url);
    EXPECT_FALSE(urlErr) << v.url << ": " << urlErr.Message();
    EXPECT_EQ(url, v.bytes);
  }
}

// Sizes 0 to 39 meet each remainder modulo 3 many times, and so each padding length; 57777 adds
// one long text.
TEST(Base64, RoundTripsAnyBytesAndPointsAtAByteOutsideTheAlphabet) {
  std::mt19937 rng(13);
  std::vector<size_t> sizes;
  for (size_t size = 0; size < 40; ++size) sizes.push_back(size);
  sizes.push_back(57777);
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const std::string standard = EncodeBase64(bytes);
    const std::string url = EncodeBase64URL(bytes);
    EXPECT_EQ(DecodeBase64(standard).value(), bytes) << size;
    EXPECT_EQ(DecodeBase64URL(url).value(), bytes) << size;
    // Empty text has no character to break, and `rng() % 0` would be undefined.
    if (url.empty()) continue;
    // The offset is taken from the shorter, unpadded text, so it lies within both forms and never
    // on padding. One byte gives "Zg" and "Zg==", for example, so only 0 or 1 can be drawn.
    const size_t at = rng() % url.size();
    std::string brokenStandard = standard;
    std::string brokenURL = url;
    brokenStandard[at] = brokenURL[at] = '*';
    for (const auto& [none, err] : {DecodeBase64(brokenStandard), DecodeBase64URL(brokenURL)}) {
      EXPECT_EQ(err.Message(), "illegal base64 data at input byte " + std::to_string(at)) << size;
      EXPECT_EQ(none, "");
    }
  }
}

TEST(Base64, RefusesMalformedText) {
  // Padding must be exact and last, the URL alphabet is refused, and so are blanks and line ends.
  // A lone "Z" carries 6 bits, too few for a byte.
  const std::string standard[] = {
      "Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zg==Zg==", "Zm9v-_8=", "Zm 9v", "Zm9v\n", "Z"};
  for (const auto& text : standard) {
    auto [bytes, err] = DecodeBase64(text);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(bytes, "") << text;
  }
  // The URL form refuses padding even where it would be correct. "Zm9vY" has 5 characters, which
  // leaves one over after a full group of four.
  const std::string url[] = {"Zg==", "Zm8=", "Zm9+", "Zm9/", "Z", "Zm9vY", "Zm9v\n", "Zm.v"};
  for (const auto& text : url) {
    auto [bytes, err] = DecodeBase64URL(text);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(bytes, "") << text;
  }
}

TEST(Deflate, RoundTripsBytesOfManySizes) {
  std::mt19937 rng(7);
  for (size_t size : {0u, 1u, 100u, 70000u}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() % 7);  // compressible, with zero bytes
    auto [compressed, err] = Deflate(bytes);
    ASSERT_FALSE(err) << err.Message();
    auto [back, inflateErr] = Inflate(compressed);
    ASSERT_FALSE(inflateErr) << inflateErr.Message();
    EXPECT_EQ(back, bytes) << size;
  }
}

// The stream of a fresh full-size raw compressor at level 9: what every identifier must equal.
std::string FullSizeDeflate(std::string_view bytes) {
  z_stream stream{};
  // Negative window bits select a raw stream, without zlib header or checksum, over a 32 KiB
  // window.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case, a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(Deflate, GivesTheStreamOfAFreshFullSizeCompressorCallAfterCall) {
  // Sizes in turn, so that compressors a thread keeps are used again for other bytes, and inputs
  // both repetitive and random, so that matches and literals both reach the stream.
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : {0u, 1u, 30u, 31u, 120u, 500u, 761u, 762u, 1021u, 1023u, 3000u, 40000u}) {
      std::string bytes(size, '\0');
      // Fewer distinct bytes mean more repeats: 256 values in the first round, then 26, then 3.
      const unsigned alphabet = round == 0 ? 256 : round == 1 ? 26 : 3;
      for (auto& c : bytes) c = static_cast<char>('a' + rng() % alphabet);
      inputs.push_back(std::move(bytes));
    }
  }
  for (int i = 0; i < 500; ++i) {
    inputs.push_back("/seite-" + std::to_string(rng() % 1000) + "/cover " +
                     std::string(rng() % 40, 'x') + ".png");
  }
  for (const auto& bytes : inputs) {
    auto [compressed, err] = Deflate(bytes);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(compressed, FullSizeDeflate(bytes)) << bytes.size();
  }
}

TEST(Deflate, ReadsAnyRawStreamAndIgnoresWhatFollowsIt) {
  // A stored final block made by hand: another compressor's valid form of "hello".
  const std::string stored("\x01\x05\x00\xfa\xffhello", 10);
  // By byte: 01 marks a final stored block, 05 00 is the length with its low byte first, and fa ff
  // is that length's complement.
  EXPECT_EQ(Inflate(stored).value(), "hello");
  EXPECT_EQ(Inflate(stored + "trailing").value(), "hello");
}

TEST(Deflate, StopsAtTheOutputLimit) {
  const std::string bytes(100000, 'z');
  auto [compressed, err] = Deflate(bytes);
  ASSERT_FALSE(err);
  EXPECT_EQ(Inflate(compressed, bytes.size()).value(), bytes);
  // The limit is inclusive: 100000 bytes pass a limit of 100000, and one less fails with nothing
  // returned.
  auto [over, overErr] = Inflate(compressed, bytes.size() - 1);
  EXPECT_EQ(overErr.Message(), "flate: output exceeds 99999 bytes");
  EXPECT_EQ(over, "");
}

TEST(Deflate, RefusesTruncatedAndCorruptStreams) {
  auto [compressed, err] = Deflate("/page/cover image.png");
  ASSERT_FALSE(err);
  const std::string broken[] = {
      "",
      compressed.substr(0, compressed.size() - 1),
      std::string("\x01\x05\x00\xfa\xffhel", 8),     // stored block cut short
      std::string("\x01\x05\x00\x00\x00hello", 10),  // length check fails
      "\xff\xff\xff",                                // reserved block type
  };
  for (const auto& stream : broken) {
    auto [bytes, inflateErr] = Inflate(stream);
    EXPECT_TRUE(inflateErr) << stream.size();
    EXPECT_EQ(bytes, "");
  }
}

}  // namespace
}  // namespace morgenfeld::platform::codec
