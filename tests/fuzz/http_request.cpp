// Raw bytes on a connection, through the server's request parser and on to the router. The first
// byte sets how many bytes arrive at a time (2 to 257); the rest is the stream, which may hold
// several pipelined requests. A request that parses must have had no obs-fold in its header;
// each one that has a usable target is routed and checked as the router target checks it.
//
// Beast 1.81 asserts (debug builds only; release builds parse on correctly) when a chunked body
// that is only its last chunk is handed over as "0\r\n" and then as exactly one byte more: a
// fault of Beast's that the fuzzer would otherwise report on every run. The bytes never come one
// at a time, and a window of exactly four unread body bytes, which cannot complete a request, is
// widened first.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/http/detail/parser.h"
#include "internal/platform/http/internal.h"
#include "tests/fuzz/routes.h"

namespace {

namespace http = morgenfeld::platform::http;
namespace bhttp = boost::beast::http;

// Whether a line of `header` begins with a space or a tab: a field continued from the line
// before it.
bool HasObsFold(std::string_view header) {
  for (size_t lf = header.find('\n'); lf != std::string_view::npos && lf + 1 < header.size();
       lf = header.find('\n', lf + 1)) {
    if (header[lf + 1] == ' ' || header[lf + 1] == '\t') return true;
  }
  return false;
}

// Parses one request from stream[at...], fed `step` more bytes each time the parser asks for
// more; moves `at` past what it read and sets `header` to the bytes of its header. False once
// the stream gives no further request.
bool ParseOne(std::string_view stream, size_t& at, size_t step, http::detail::RequestParser& p,
              std::string_view& header) {
  const size_t start = at;
  size_t available = std::min(stream.size(), at + step);
  while (!p.is_done()) {
    if (p.is_header_done() && p.chunked() && available - at == 4) {
      if (available == stream.size()) return false;
      ++available;
    }
    boost::system::error_code ec;
    const bool before = p.is_header_done();
    size_t used = p.put(boost::asio::buffer(stream.data() + at, available - at), ec);
    at += used;
    // The put that completes the header stops right after it.
    if (!before && p.is_header_done()) header = stream.substr(start, at - start);
    if (ec && ec != bhttp::error::need_more) return false;
    if (ec || used == 0) {
      if (available == stream.size()) return false;
      available = std::min(stream.size(), available + step);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto mux = morgenfeld::fuzz::Routes();
  if (size == 0) return 0;
  const size_t step = size_t{data[0]} + 2;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t at = 0;
  for (int requests = 0; requests < 16 && at < stream.size(); ++requests) {
    http::detail::RequestParser parser;
    std::string_view header;
    if (!ParseOne(stream, at, step, parser, header)) break;
    const http::Request& r = parser.req;
    if (r.method.empty() || r.target.empty() || r.proto.rfind("HTTP/", 0) != 0) std::abort();
    if (HasObsFold(header)) std::abort();
    if (!http::internal::ParseTarget(r.target, *r.url)) continue;
    morgenfeld::fuzz::Follow(*mux, r);
  }
  return 0;
}
