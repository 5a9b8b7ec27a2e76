// The pieces a response head is made of, shared by the writer of each response and by the
// answers whose head is formatted once.
#pragma once

#include <string>
#include <string_view>

namespace morgenfeld::platform::http::detail {

// Whether a response with `status` carries a body: not 1xx, 204 or 304. Any thread.
bool BodyAllowed(int status);

// Appends "HTTP/1.1 200 OK\r\n" (or "HTTP/1.0 ...") for `status`; an unknown code reads
// "status code N". Any thread.
void AppendStatusLine(std::string& out, bool is11, int status);

// Appends one field line; CR and LF in `value` become spaces, so that no value starts a line of
// its own. Any thread.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// The fields whose values a writer reads instead of passing them on as they are.
enum class Known {
  Other,
  ContentLength,
  TransferEncoding,
  Connection,
  ContentType,
  ContentEncoding,
  Date
};
// Which of them `name` is (compared without regard to case). Any thread.
Known KnownField(std::string_view name);

// The Date field's value for now, formatted once per second and thread; valid until the
// calling thread's next call.
std::string_view DateValue();

}  // namespace morgenfeld::platform::http::detail
