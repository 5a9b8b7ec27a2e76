// Helpers shared by the files of this folder; not part of the package's contract.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::platform::http::internal {

// "content-type" -> "Content-Type"; names with bytes outside the token set stay unchanged.
std::string CanonicalHeaderKey(std::string_view name);
bool ValidHeaderFieldName(std::string_view name);
// Whether the comma-separated header value holds `token` (compared without case, blanks around
// the items ignored): HasToken("keep-alive, Close", "close").
bool HasToken(std::string_view value, std::string_view token);

// Percent-decoding; false on a malformed escape. `plusAsSpace` for query components.
bool Unescape(std::string_view in, std::string& out, bool plusAsSpace);
// Escapes a path the way a URL path is written: unreserved bytes and "$&+,/:;=@" stay as
// they are, everything else becomes %XX.
std::string EscapePath(std::string_view path);
// Fills `url` from a request target (origin form, absolute form or "*"); false when the
// target is not a usable request URI.
bool ParseTarget(std::string_view target, URL& url);

// CleanPath that keeps a trailing "/" ("/a//b/" -> "/a/b/").
std::string CleanPathKeepSlash(std::string_view path);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

// Writes body bytes as w.Write does, for bytes that stay valid and unchanged until the response
// is complete: the server may send them from where they are instead of copying them.
errors::Error WriteLasting(ResponseWriter& w, std::string_view bytes);

// Escapes bytes at or above 0x80 as %XX.
std::string HexEscapeNonASCII(std::string_view s);

// An entity tag at the start of `s` (blanks skipped): "\"x\"" or "W/\"x\"" as written, and the
// text after it; an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);
// The strong and the weak comparison of two entity tags (RFC 9110, section 8.8.3.2).
bool StrongMatch(std::string_view a, std::string_view b);
bool WeakMatch(std::string_view a, std::string_view b);
// Walks a field value of entity tags ("*", tags, commas): true as soon as `matches` accepts one,
// or at "*". Stops quietly at the first malformed member.
bool AnyETag(std::string_view list, const std::function<bool(std::string_view)>& matches);

}  // namespace morgenfeld::platform::http::internal
