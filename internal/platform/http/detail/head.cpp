/*
 * Builds the text of a response head and classifies the statuses and field names that matter to
 * it. The append functions add to the end of the caller's string and finish their line with CRLF;
 * none writes the blank line that ends a head.
 */
#include "internal/platform/http/detail/head.h"

#include <ctime>

#include "internal/platform/http/http.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http::detail {

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void AppendStatusLine(std::string& out, bool is11, int status) {
  out.append(is11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view text = StatusText(status);
  // A status without a text repeats its number: 599 would give "HTTP/1.1 599 status code 599".
  if (text.empty()) {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    out.append(value);
  } else {
    // A line break inside a value would end the field and begin another, so CR and LF each become
    // a space: "a\r\nb" goes out with two spaces between the letters.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  out.append("\r\n");
}

// Their names differ in length, so one length test and one comparison tell any name apart.
Known KnownField(std::string_view name) {
  auto is = [name](std::string_view known) { return strings::EqualFold(name, known); };
  switch (name.size()) {
    case 14:
      return is("Content-Length") ? Known::ContentLength : Known::Other;
    case 17:
      return is("Transfer-Encoding") ? Known::TransferEncoding : Known::Other;
    case 10:
      return is("Connection") ? Known::Connection : Known::Other;
    case 12:
      return is("Content-Type") ? Known::ContentType : Known::Other;
    case 16:
      return is("Content-Encoding") ? Known::ContentEncoding : Known::Other;
    case 4:
      return is("Date") ? Known::Date : Known::Other;
    default:
      return Known::Other;
  }
}

// The view points into a buffer of the calling thread, which a later call there overwrites once
// the second has changed; copy it to keep it longer.
std::string_view DateValue() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  // Formats at most once per second and thread; testing for inequality also renews the text when
  // the clock is set back.
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

}  // namespace morgenfeld::platform::http::detail
