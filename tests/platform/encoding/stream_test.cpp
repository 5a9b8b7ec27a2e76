// The streaming encoders: whatever the pieces they are fed in, the stream decodes to the bytes
// fed; a flush makes what was written so far readable; a failing sink ends the call.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "internal/platform/encoding/encoding.h"

namespace {

namespace enc = morgenfeld::platform::encoding;
namespace errors = morgenfeld::platform::errors;
using enc::Coding;

// Some 3 MB of markup with a little variety, as a long generated page is.
std::string LongPage() {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < 3 << 20) {
    out += "<tr><td>Zeile " + std::to_string(rng() % 100000) + "</td><td class=\"px-2\">" +
           std::to_string(rng()) + "</td></tr>\n";
  }
  return out;
}

struct Streamed {
  std::string encoded;
  // The largest piece the sink was handed.
  size_t largest = 0;
};

// `data` through an encoder of `coding`, written in pieces of `piece` bytes, flushed after each
// when `flushEach`.
Streamed Stream(Coding coding, const std::string& data, size_t piece, bool flushEach) {
  Streamed out;
  enc::Sink sink = [&out](std::string_view bytes) -> errors::Error {
    out.encoded.append(bytes);
    out.largest = std::max(out.largest, bytes.size());
    return {};
  };
  std::unique_ptr<enc::Encoder> encoder = enc::NewEncoder(coding, 5);
  EXPECT_NE(encoder, nullptr);
  if (!encoder) return out;
  for (size_t at = 0; at < data.size(); at += piece) {
    EXPECT_FALSE(encoder->Write(std::string_view(data).substr(at, piece), sink));
    if (flushEach) {
      EXPECT_FALSE(encoder->Flush(sink));
    }
  }
  EXPECT_FALSE(encoder->Finish(sink));
  return out;
}

TEST(StreamEncoder, DecodesToTheBytesFedInAnyPieces) {
  const std::string page = LongPage();
  struct Case {
    Coding coding;
    size_t piece;
    bool flushEach;
  } cases[] = {
      {Coding::kBrotli, 1 << 20, false}, {Coding::kBrotli, 4096, false},
      {Coding::kBrotli, 100000, true},   {Coding::kGzip, 1 << 20, false},
      {Coding::kGzip, 4096, false},      {Coding::kGzip, 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(enc::Name(c.coding)) + " piece " + std::to_string(c.piece) +
                 (c.flushEach ? " flushed" : ""));
    const Streamed s = Stream(c.coding, page, c.piece, c.flushEach);
    EXPECT_LT(s.encoded.size(), page.size() / 3);
    // The encoder hands its output over in buffers of its own size, not the body's.
    EXPECT_LE(s.largest, size_t{64} << 10);
    auto [decoded, err] = enc::Decompress(c.coding, s.encoded);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(decoded == page);
  }
}

TEST(StreamEncoder, AnEmptyStreamDecodesToNothing) {
  for (Coding coding : {Coding::kBrotli, Coding::kGzip}) {
    auto [decoded, err] = enc::Decompress(coding, Stream(coding, "", 1, false).encoded);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(decoded, "");
  }
}

// What a decoder reads from the start of a stream that has not ended yet, by the libraries
// themselves.
std::string ReadSoFar(Coding coding, const std::string& encoded) {
  std::string out(1 << 20, '\0');
  if (coding == Coding::kGzip) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
  }
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(encoded.data());
  size_t inLeft = encoded.size();
  uint8_t* next = reinterpret_cast<uint8_t*>(out.data());
  size_t outLeft = out.size();
  EXPECT_EQ(BrotliDecoderDecompressStream(state, &inLeft, &in, &outLeft, &next, nullptr),
            BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT);
  BrotliDecoderDestroyInstance(state);
  out.resize(out.size() - outLeft);
  return out;
}

TEST(StreamEncoder, AFlushMakesWhatWasWrittenReadable) {
  const std::string head = "<!doctype html><html><body>" + std::string(5000, 'x') + "<main>";
  for (Coding coding : {Coding::kBrotli, Coding::kGzip}) {
    SCOPED_TRACE(enc::Name(coding));
    std::string encoded;
    enc::Sink sink = [&encoded](std::string_view bytes) -> errors::Error {
      encoded.append(bytes);
      return {};
    };
    std::unique_ptr<enc::Encoder> encoder = enc::NewEncoder(coding, 5);
    ASSERT_NE(encoder, nullptr);
    ASSERT_FALSE(encoder->Write(head, sink));
    ASSERT_FALSE(encoder->Flush(sink));
    EXPECT_EQ(ReadSoFar(coding, encoded), head);
  }
}

TEST(StreamEncoder, ASinkThatFailsEndsTheCall) {
  const std::string page = LongPage();
  for (Coding coding : {Coding::kBrotli, Coding::kGzip}) {
    SCOPED_TRACE(enc::Name(coding));
    int calls = 0;
    enc::Sink sink = [&calls](std::string_view) -> errors::Error {
      ++calls;
      return errors::New("client gone");
    };
    std::unique_ptr<enc::Encoder> encoder = enc::NewEncoder(coding, 5);
    ASSERT_NE(encoder, nullptr);
    errors::Error err = encoder->Write(page, sink);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "client gone");
    EXPECT_EQ(calls, 1);
  }
}

TEST(StreamEncoder, IdentityHasNone) { EXPECT_EQ(enc::NewEncoder(Coding::kIdentity, 5), nullptr); }

}  // namespace
