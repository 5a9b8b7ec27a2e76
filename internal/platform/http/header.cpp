/*
 * Stores and finds header fields, parses query strings, reads values out of a Request and maps
 * status codes to their text. Header is a plain vector searched from the front, so lookups take
 * time in proportion to the number of fields, and repeated names stay separate entries. Add is the
 * one place that creates a field and puts its name in canonical form; Set goes through it when the
 * name is new.
 */
#include <algorithm>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {

// Compares whole list items: "keep-alive, Close" contains "close", but "closed" does not. Without
// a comma, substr takes all that is left and the loop ends after that item.
bool internal::HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = strings::TrimSpace(value.substr(0, comma));
    if (strings::EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A missing field and one with an empty value give the same result; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

// The values are copies, so the header may be changed while a caller goes through them.
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (strings::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const auto& f) { return strings::EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [name](const auto& f) { return strings::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // Keep the field where it first appeared, drop the rest.
  it->second.assign(value);
  // Starts behind the field just set, so that one survives. Setting A on the fields A, B, A leaves
  // the new A and then B.
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [name](const auto& f) { return strings::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  // Room for the fields of a usual request or response at once, instead of growing 1, 2, 4, 8.
  constexpr size_t kUsualFields = 8;
  if (fields_.empty()) fields_.reserve(kUsualFields);
  // This may move the whole vector, so references and iterators taken from Fields() do not survive
  // an Add.
  fields_.emplace_back(internal::CanonicalHeaderKey(name), std::string(value));
}

// Removes every field of that name and keeps the order of the rest; a missing name changes
// nothing. name must not point into this header's own fields, since they are moved while it is
// still being compared.
void Header::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [name](const auto& f) { return strings::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

// "a=1&b&a=2" gives a with 1 and 2, and b with an empty value. Equal names keep the order in which
// they were received, as a multimap inserts them behind each other.
std::multimap<std::string, std::string> ParseQuery(std::string_view rawQuery) {
  std::multimap<std::string, std::string> out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Moves on before the pair is looked at, so that each continue below still makes progress.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A semicolon separator is ambiguous between old and new form rules: skip such pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" divides, so "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    std::string key, value;
    // A name or value that cannot be decoded loses its own pair only; the pairs around it are
    // still returned.
    if (!internal::Unescape(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !internal::Unescape(pair.substr(eq + 1), value, true)) {
      continue;
    }
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The URL record and the body source are shared through their pointers, while the header and path
// values are copied. Setting a header field on the copy therefore leaves this request alone, but
// changing its path does not.
Request Request::WithContext(context::Context c) const {
  Request copy = *this;
  copy.ctx = std::move(c);
  return copy;
}

std::string Request::PathValue(std::string_view name) const {
  // The map's transparent comparison looks up the view directly, without building a string.
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

errors::Result<std::string> Request::ReadBody() const {
  // No body is not an error, so callers need no test for null. Copies of a request share one
  // source.
  if (!body) return std::string();
  return body->Read();
}

// The views point at string literals and stay valid for the whole program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Codes without a case, such as 299 or 306, give a view whose data() is null, so callers
      // must go by its size.
      return {};
  }
}

}  // namespace morgenfeld::platform::http
