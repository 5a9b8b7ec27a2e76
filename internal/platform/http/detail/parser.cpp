#include "internal/platform/http/detail/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace morgenfeld::platform::http::detail {

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = uint64_t{32} << 20;

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(boost::beast::http::verb, sv method, sv target, int v,
                                    error_code&) {
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  version = v;
  req.proto = v == 11   ? "HTTP/1.1"
              : v == 10 ? "HTTP/1.0"
                        : fmt::format("HTTP/{}.{}", v / 10, v % 10);
}

void RequestParser::on_response_impl(int, sv, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;
}

void RequestParser::on_field_impl(boost::beast::http::field, sv name, sv value, error_code&) {
  req.header.Add(std::string_view(name.data(), name.size()),
                 std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) req.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyLimit)));
}

std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code&) {
  req.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace morgenfeld::platform::http::detail
