// Accept-Encoding field values (the input's lines are the field lines): whatever they say, the
// choice never fails and is one the text allows. Brotli needs "br" or "*" in the text, gzip
// "gzip" or "*" (in any case); several lines choose as one line joined with commas; the case of
// letters changes nothing; and a choice among fewer offered codings stays among them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/encoding/encoding.h"

namespace {

namespace enc = morgenfeld::platform::encoding;
using enc::Coding;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void Fail(const char* what) {
  std::fprintf(stderr, "accept_encoding: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::string joined;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    joined += (start == 0 ? "" : ",") + lines.back();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  const Coding got = enc::Negotiate(lines);
  const std::string lower = Lower(text);
  const bool star = lower.find('*') != std::string::npos;
  if (got == Coding::kBrotli && !star && lower.find("br") == std::string::npos) {
    Fail("brotli chosen without \"br\" or \"*\"");
  }
  if (got == Coding::kGzip && !star && lower.find("gzip") == std::string::npos) {
    Fail("gzip chosen without \"gzip\" or \"*\"");
  }
  if (enc::Negotiate({joined}) != got) Fail("field lines choose otherwise than one joined line");
  std::vector<std::string> upper;
  for (const std::string& l : lines) upper.push_back(Upper(l));
  if (enc::Negotiate(upper) != got) Fail("the case of letters changed the choice");

  const std::array<Coding, 1> gzipOnly{Coding::kGzip};
  const Coding narrowed = enc::Negotiate(lines, gzipOnly);
  if (narrowed != Coding::kIdentity && narrowed != Coding::kGzip) Fail("not an offered coding");
  if (got == Coding::kGzip && narrowed != Coding::kGzip) Fail("gzip lost by offering less");
  if (enc::Negotiate(lines, std::span<const Coding>()) != Coding::kIdentity) {
    Fail("a coding chosen where none is offered");
  }
  return 0;
}
