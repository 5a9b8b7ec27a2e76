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

constexpr DecodeMap kStdMap = MakeDecodeMap(kStd);
constexpr DecodeMap kURLMap = MakeDecodeMap(kURL);

std::string Encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += alphabet[v >> 6 & 63];
  } else if (padded) {
    out += kPad;
  }
  if (padded) out += kPad;
  return out;
}

errors::Error CorruptAt(size_t offset) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes quanta of four characters. A final quantum of two or three characters stands for one or
// two bytes; with padding it must be filled up with "=" and nothing may follow. Bits left over in
// a final quantum are ignored, as lenient decoders do.
std::pair<std::string, errors::Error> Decode(std::string_view text, const DecodeMap& map,
                                             bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  size_t i = 0;
  while (i < text.size()) {
    uint32_t v = 0;
    size_t n = 0;
    for (; n < 4 && i < text.size(); ++n, ++i) {
      uint8_t d = map[static_cast<uint8_t>(text[i])];
      if (d == kInvalid) break;
      v = v << 6 | d;
    }
    if (n < 4 && i < text.size()) {
      // Stopped at a character outside the alphabet: only padding after two or three is allowed.
      if (!padded || text[i] != kPad || n < 2) return {"", CorruptAt(i)};
      size_t need = 4 - n;
      for (size_t k = 0; k < need; ++k) {
        if (i + k >= text.size() || text[i + k] != kPad) return {"", CorruptAt(i + k)};
      }
      if (i + need != text.size()) return {"", CorruptAt(i + need)};
      i = text.size();
    } else if (n < 4) {
      if (padded || n == 1) return {"", CorruptAt(i - n)};
    }
    v <<= 6 * (4 - n);
    out += static_cast<char>(v >> 16 & 0xff);
    if (n >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (n == 4) out += static_cast<char>(v & 0xff);
  }
  return {std::move(out), {}};
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::pair<std::string, errors::Error> DecodeBase64(std::string_view text) {
  return Decode(text, kStdMap, true);
}

std::string EncodeBase64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }

std::pair<std::string, errors::Error> DecodeBase64URL(std::string_view text) {
  return Decode(text, kURLMap, false);
}

}  // namespace morgenfeld::platform::codec
