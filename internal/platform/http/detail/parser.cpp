#include "internal/platform/http/detail/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string_view>

#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http::detail {

namespace {

constexpr uint64_t kBodyLimit = uint64_t{32} << 20;
// What a declared length makes room for at once: a client that announces much and sends little
// gets no more than this of memory up front.
constexpr uint64_t kReserveLimit = uint64_t{1} << 20;

// Whether Beast joined `value` from more than one line. A value of one line starts right after
// the colon and the blanks behind it, in the bytes the name was read from; Beast folds the lines
// of an obs-fold into a buffer of its own, or, when the first of them is empty, hands over the
// value from a later line.
bool Folded(std::string_view name, std::string_view value) {
  const char* p = name.data() + name.size() + 1;  // past the colon
  while (*p == ' ' || *p == '\t') ++p;
  return p != value.data();
}

}  // namespace

RequestParser::RequestParser(size_t headerLimit) {
  header_limit(static_cast<uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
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

void RequestParser::on_field_impl(boost::beast::http::field, sv name, sv value, error_code& ec) {
  // Obs-fold is refused (RFC 9112, section 5.2): a recipient that reads the continuation as part
  // of the field and one that reads it as a field of its own would see different requests.
  if (Folded(std::string_view(name.data(), name.size()),
             std::string_view(value.data(), value.size()))) {
    ec = boost::beast::http::error::bad_value;
    return;
  }
  req.header.Add(std::string_view(name.data(), name.size()),
                 std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length && !discard) body.reserve(static_cast<size_t>(std::min(*length, kReserveLimit)));
}

std::size_t RequestParser::on_body_impl(sv bytes, error_code&) {
  if (!discard) body.append(bytes.data(), bytes.size());
  return bytes.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv bytes, error_code&) {
  if (!discard) body.append(bytes.data(), bytes.size());
  return bytes.size();
}

namespace {

// The last item of a comma-separated field value, without the blanks around it.
std::string_view LastItem(std::string_view value) {
  const size_t comma = value.rfind(',');
  return strings::TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool IsChunked(std::string_view coding) { return strings::EqualFold(coding, "chunked"); }

}  // namespace

bool SoundlyFramed(const Request& req, int version) {
  size_t hosts = 0;
  std::string_view lastCoding;
  bool encoded = false;
  for (const auto& [name, value] : req.header.Fields()) {
    if (strings::EqualFold(name, "Host")) ++hosts;
    if (strings::EqualFold(name, "Transfer-Encoding")) {
      encoded = true;
      // Of several fields the codings run on in order; an empty one adds none.
      if (std::string_view item = LastItem(value); !item.empty() || lastCoding.empty()) {
        lastCoding = item;
      }
    }
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  return !encoded || IsChunked(lastCoding);
}

}  // namespace morgenfeld::platform::http::detail
