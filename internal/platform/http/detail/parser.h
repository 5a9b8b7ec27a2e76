// The request parser: Beast's HTTP/1 parser filling a Request as the bytes arrive.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>

#include "internal/platform/http/http.h"

namespace morgenfeld::platform::http::detail {

// Parses one request straight into `req`: method, target, protocol name and header fields in
// arrival order; the body (chunked bodies joined) goes to `body`, or nowhere once `discard` is
// set. The part of the header not yet taken is limited to `headerLimit`, bodies to 32 MiB; beyond
// them the parser fails with header_limit or body_limit. Beast takes whole fields as they come,
// so a caller that feeds the header in pieces holds the whole of it to the limit itself. A field
// continued on the next line (obs-fold, RFC 9112 section 5.2) fails with bad_value, in the header
// and in a chunked body's trailer; one whose first line is longer than 4 KiB fails with
// header_limit. A response where a request belongs fails with bad_version. Like every Beast
// parser it stops after the header, so the body is parsed only by the reads that follow. One
// request per parser; used by one thread at a time.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t headerLimit = Limits{}.header);

  Request req;
  int version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0
  std::string body;
  bool discard = false;

 private:
  using sv = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, sv method, sv target, int v, error_code&) override;
  void on_response_impl(int, sv, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, sv name, sv value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(sv body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override;
  void on_finish_impl(error_code&) override {}
};

// Whether the header of a request frames it soundly: an HTTP/1.1 request names exactly one Host
// (RFC 9112, section 3.2) and no request names two; a Transfer-Encoding ends in "chunked"
// (section 6.3), since a body of any other coding has no length the server could read it by and
// would be taken for the next request. Thread-safe.
bool SoundlyFramed(const Request& req, int version);

}  // namespace morgenfeld::platform::http::detail
