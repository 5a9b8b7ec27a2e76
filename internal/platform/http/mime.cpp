/*
 * Finds a media type in two independent ways: from the first bytes of some content, or from the
 * extension of a name. The content path cuts its input to a short window and tries signature
 * checks in a fixed order, the first match deciding, with a scan for control bytes as the last
 * resort, so it has an answer even for empty input. The name path does a binary search in a sorted
 * table and returns an empty string when the extension is not listed. All tables are compile-time
 * constants, so calls share no mutable state.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/platform/http/http.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {
namespace {

constexpr size_t kSniffLen = 512;
constexpr std::string_view kHTML = "text/html; charset=utf-8";

// `ext` holds the leading dot and is in lower case, because the lookup lowers the extension it is
// given but compares the table's entry as written.
struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for the binary search.
constexpr std::array<Extension, 22> kExtensions{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Vertical tab (0x0B) is not in this set, so it ends the skipping of leading blanks, and
// LooksLikeText then refuses it as well.
bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature: matched without case after leading white space, followed by a space or ">".
bool MatchHTML(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator read below, so data that ends right after the signature does
  // not match.
  if (data.size() < sig.size() + 1 || !strings::StartsWithFold(data, sig)) return false;
  // The terminator keeps short signatures from claiming longer names: for "<BODY>" the entry "<B"
  // sees 'O' here and fails, and the later entry "<BODY" matches.
  unsigned char next = static_cast<unsigned char>(data[sig.size()]);
  return next == ' ' || next == '>';
}

// Compares `data & mask` with `pat` byte by byte. `mask` must be at least as long as `pat`, and
// `pat` must be zero wherever `mask` is, or the entry can never match. Masked-out bytes may have
// any value but must be present, since the length check counts them.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr clamps to the data's length, so data shorter than the prefix compares unequal instead
  // of being read past its end.
  return data.substr(0, prefix.size()) == prefix;
}

// Looks for a brand starting with "mp4" in a leading "ftyp" box. With a box size of 24 the loop
// reads the brands at 8, 16 and 20 and skips 12.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data given, which also keeps every `st` below in range. A
  // size of 0 or 8 passes here but leaves the loop nothing to read, so the result is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Refuses control bytes except tab, line feed, form feed, carriage return and escape (0x1B). Bytes
// from 0x7F up pass, and so does empty data.
bool LooksLikeText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

// Prefixes holding NUL bytes need the `sv` suffix: built from a plain literal, a view stops at the
// first NUL, and "\x00\x00\x01\x00" would become an empty prefix that StartsWith accepts for any
// data.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// Image signatures tried before the masked WebP check, and those tried after it.
constexpr std::array<Exact, 5> kImagesBeforeWebP{{
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
}};
constexpr std::array<Exact, 2> kImagesAfterWebP{{
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
}};

struct Masked {
  std::string_view mask;
  std::string_view pat;
  std::string_view type;
};

// Some letters are written as \x41 because a hex escape takes every hex digit that follows:
// "\x00A" would be the single byte 0x0A. The zero mask bytes let positions 4 to 7 of the FORM and
// RIFF entries hold anything.
constexpr std::array<Masked, 7> kMedia{{
    {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
}};

constexpr std::array<Exact, 10> kFontsAndArchives{{
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
}};

constexpr std::array<std::string_view, 17> kHTMLSignatures{"<!DOCTYPE HTML",
                                                           "<HTML",
                                                           "<HEAD",
                                                           "<SCRIPT",
                                                           "<IFRAME",
                                                           "<H1",
                                                           "<DIV",
                                                           "<FONT",
                                                           "<TABLE",
                                                           "<A",
                                                           "<STYLE",
                                                           "<TITLE",
                                                           "<B",
                                                           "<BODY",
                                                           "<BR",
                                                           "<P",
                                                           "<!--"};

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Later checks see only this window, so an MP4 box longer than 512 bytes is not recognised, and
  // a control byte beyond it does not stop data from counting as text.
  data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // Only the HTML, XML and plain text checks use the trimmed view; the binary signatures must
  // start at the very first byte.
  std::string_view trimmed = data.substr(firstNonWS);
  for (std::string_view sig : kHTMLSignatures) {
    if (MatchHTML(trimmed, sig)) return std::string(kHTML);
  }
  if (StartsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) {
    return "text/plain; charset=utf-16be";
  }
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) {
    return "text/plain; charset=utf-16le";
  }
  if (MatchMasked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) {
    return "text/plain; charset=utf-8";
  }
  for (const Exact& e : kImagesBeforeWebP) {
    if (StartsWith(data, e.prefix)) return std::string(e.type);
  }
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  for (const Exact& e : kImagesAfterWebP) {
    if (StartsWith(data, e.prefix)) return std::string(e.type);
  }
  for (const Masked& m : kMedia) {
    if (MatchMasked(data, m.mask, m.pat)) return std::string(m.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const Exact& e : kFontsAndArchives) {
    if (StartsWith(data, e.prefix)) return std::string(e.type);
  }
  // Has to come after the signatures, since several of them, such as "GIF89a" and "%PDF-", are
  // printable and would pass as text. Empty or all-blank data ends here as plain text.
  if (LooksLikeText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string TypeByExtension(std::string_view name) {
  // Searching for either character finds the extension of the last path element only: in
  // "a.d/file" the slash comes last, so there is none, while "x.tar.gz" gives ".gz".
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return strings::ToLower(c); });
  auto it = std::lower_bound(kExtensions.begin(), kExtensions.end(), ext,
                             [](const Extension& e, const std::string& x) { return e.ext < x; });
  // lower_bound returns the first entry not less than `ext`, which need not be equal: ".jp" lands
  // on ".jpeg" and is turned down here.
  if (it == kExtensions.end() || it->ext != ext) return {};
  return std::string(it->type);
}

}  // namespace morgenfeld::platform::http
