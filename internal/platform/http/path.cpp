#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {
namespace internal {
namespace {

// Letters, digits and `others`, as a table: the sets below are looked up for every byte of every
// header name and path, where a search would cost more than the rest of the work.
constexpr std::array<bool, 256> AlphanumericAnd(std::string_view others) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : others) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenBytes = AlphanumericAnd("!#$%&'*+-.^_`|~");
constexpr std::array<bool, 256> kPathBytes = AlphanumericAnd("-_.~$&+,/:;=@");

bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

// The canonical form of each byte of a header name, [0] inside a word and [1] at its start; 0 for
// a byte outside the token set. Every field of every request and response goes through it.
constexpr std::array<std::array<char, 256>, 2> kCanonicalBytes = [] {
  std::array<std::array<char, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenBytes[c]) continue;
    table[0][c] = strings::ToLower(static_cast<char>(c));
    table[1][c] = strings::ToUpper(static_cast<char>(c));
  }
  return table;
}();

bool IsUnreservedOrPathByte(unsigned char c) { return kPathBytes[c]; }

// Bytes a received path may carry unescaped and still count as a valid encoding of itself.
bool ValidEncodedByte(unsigned char c) {
  static constexpr std::string_view kSubDelims = "!$&'()*+,;=:@[]%";
  return IsUnreservedOrPathByte(c) || kSubDelims.find(static_cast<char>(c)) != std::string::npos;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether cleaning leaves `path` as it is: no empty, "." or ".." segment, and no trailing "/"
// but that of the root. Most paths are, and need no segment lists then.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty()) return false;
  size_t start = path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool wordStart = true;
  for (char& c : out) {
    const char canonical = kCanonicalBytes[wordStart][static_cast<unsigned char>(c)];
    if (canonical == 0) return std::string(name);
    c = canonical;
    wordStart = canonical == '-';
  }
  return out;
}

bool Unescape(std::string_view in, std::string& out, bool plusAsSpace) {
  auto checked = boost::urls::make_pct_string_view(boost::core::string_view(in.data(), in.size()));
  if (!checked) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  out.clear();
  out.reserve(checked->decoded_size());
  checked->decode(opts, boost::urls::string_token::assign_to(out));
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Paths that need no escape are the rule: a scan and one copy.
  if (std::all_of(path.begin(), path.end(),
                  [](char c) { return IsUnreservedOrPathByte(static_cast<unsigned char>(c)); })) {
    return std::string(path);
  }
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsUnreservedOrPathByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace internal

std::string EscapeSegment(std::string_view segment) {
  return boost::urls::encode(boost::core::string_view(segment.data(), segment.size()),
                             boost::urls::unreserved_chars);
}

std::string EscapedPath(const URL& url) {
  if (!url.rawPath.empty()) {
    bool valid = true;
    for (unsigned char c : url.rawPath) valid = valid && internal::ValidEncodedByte(c);
    std::string decoded;
    if (valid && internal::Unescape(url.rawPath, decoded, false) && decoded == url.path)
      return url.rawPath;
  }
  return internal::EscapePath(url.path);
}

namespace internal {

bool ParseTarget(std::string_view target, URL& url) {
  if (target == "*") {
    url.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest = rest.substr(scheme + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  url.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  url.rawPath.clear();
  // A path without "%" is its own decoding, and its own escaping when every byte is one that
  // escaping keeps: the usual request needs neither a decoder nor a second copy.
  if (rawPath.find('%') == std::string_view::npos) {
    url.path.assign(rawPath);
    if (!std::all_of(rawPath.begin(), rawPath.end(), [](char c) {
          return IsUnreservedOrPathByte(static_cast<unsigned char>(c));
        })) {
      url.rawPath.assign(rawPath);
    }
    return true;
  }
  if (!Unescape(rawPath, url.path, false)) return false;
  if (EscapePath(url.path) != rawPath) url.rawPath.assign(rawPath);
  return true;
}

std::string CleanPathKeepSlash(std::string_view path) {
  std::string cleaned = CleanPath(path);
  if (!path.empty() && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace internal

std::string PathClean(std::string_view path) {
  if (internal::IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view seg : internal::Split(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return PathClean("/" + std::string(path));
  return PathClean(path);
}

}  // namespace morgenfeld::platform::http
