#include "internal/platform/codec/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace morgenfeld::platform::codec {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  map.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

// A digit's value moved to its place in a quantum of four: [k][c] is c's value shifted left by
// 18 - 6k bits, or kOutside for a byte outside the alphabet, so that the four looked-up words
// OR-ed together give the quantum's three bytes and one test finds any byte outside.
constexpr uint32_t kOutside = 0x80000000u;
using QuantumTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr QuantumTables MakeQuantumTables(const DecodeMap& map) {
  QuantumTables tables{};
  for (size_t k = 0; k < 4; ++k) {
    for (size_t c = 0; c < 256; ++c) {
      tables[k][c] = map[c] == kInvalid ? kOutside : uint32_t{map[c]} << (18 - 6 * k);
    }
  }
  return tables;
}

struct Alphabet {
  DecodeMap map;
  QuantumTables quanta;
};

constexpr Alphabet kStdAlphabet{MakeDecodeMap(kStd), MakeQuantumTables(MakeDecodeMap(kStd))};
constexpr Alphabet kURLAlphabet{MakeDecodeMap(kURL), MakeQuantumTables(MakeDecodeMap(kURL))};

std::string Encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  size_t rest = bytes.size() % 3;
  size_t size = bytes.size() / 3 * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1);
  std::string out(size, kPad);
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return out;
  uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
  o[0] = alphabet[v >> 18 & 63];
  o[1] = alphabet[v >> 12 & 63];
  if (rest == 2) o[2] = alphabet[v >> 6 & 63];
  return out;
}

errors::Error CorruptAt(size_t offset) {
  return errors::New(errors::Code::kInvalidInput,
                     fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes quanta of four characters. A final quantum of two or three characters stands for one or
// two bytes; with padding it must be filled up with "=" and nothing may follow. Bits left over in
// a final quantum are ignored, as lenient decoders do.
errors::Result<std::string> Decode(std::string_view text, const Alphabet& alphabet, bool padded) {
  const DecodeMap& map = alphabet.map;
  const QuantumTables& quanta = alphabet.quanta;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  // Whole quanta of alphabet characters, the bulk of any input (a cached image is tens of
  // kilobytes of them).
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const uint32_t v =
        quanta[0][in[i]] | quanta[1][in[i + 1]] | quanta[2][in[i + 2]] | quanta[3][in[i + 3]];
    if (v & kOutside) break;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  while (i < text.size()) {
    uint32_t v = 0;
    size_t n = 0;
    for (; n < 4 && i < text.size(); ++n, ++i) {
      uint8_t d = map[in[i]];
      if (d == kInvalid) break;
      v = v << 6 | d;
    }
    if (n < 4 && i < text.size()) {
      // Stopped at a character outside the alphabet: only padding after two or three is allowed.
      if (!padded || text[i] != kPad || n < 2) return CorruptAt(i);
      size_t need = 4 - n;
      for (size_t k = 0; k < need; ++k) {
        if (i + k >= text.size() || text[i + k] != kPad) return CorruptAt(i + k);
      }
      if (i + need != text.size()) return CorruptAt(i + need);
      i = text.size();
    } else if (n < 4) {
      if (padded || n == 1) return CorruptAt(i - n);
    }
    v <<= 6 * (4 - n);
    *o++ = static_cast<char>(v >> 16 & 0xff);
    if (n >= 3) *o++ = static_cast<char>(v >> 8 & 0xff);
    if (n == 4) *o++ = static_cast<char>(v & 0xff);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) { return Encode(bytes, kStd, true); }

errors::Result<std::string> DecodeBase64(std::string_view text) {
  return Decode(text, kStdAlphabet, true);
}

std::string EncodeBase64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }

errors::Result<std::string> DecodeBase64URL(std::string_view text) {
  return Decode(text, kURLAlphabet, false);
}

}  // namespace morgenfeld::platform::codec
