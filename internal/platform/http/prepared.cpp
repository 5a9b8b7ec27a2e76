/*
 * Turns a status, a header map and a body into an answer whose status line and header lines are
 * already rendered, and sends such an answer through a ResponseWriter. Both constructors settle
 * the status and the body view before they run Build, which filters the fields, adds the type and
 * length, and renders the rest into block_. WritePrepared offers the whole answer to a
 * detail::Response first and replays it through the ordinary writer calls if that is refused.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/detail/head.h"
#include "internal/platform/http/detail/response.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {

namespace {

int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

}  // namespace

PreparedAnswer::PreparedAnswer(int status, const Header& fields, std::string body)
    : status_(ValidStatus(status)), owned_(std::move(body)) {
  // The view is taken only once owned_ holds the bytes. The LastingBody constructor leaves owned_
  // empty, so there the caller's bytes must outlive this object.
  body_ = owned_;
  Build(fields);
}

PreparedAnswer::PreparedAnswer(int status, const Header& fields, LastingBody body)
    : status_(ValidStatus(status)), body_(body.bytes) {
  Build(fields);
}

// The fields are read as the ordinary writer reads a handler's header map, so that the block
// holds the very bytes that writer would send.
void PreparedAnswer::Build(const Header& fields) {
  using detail::Known;
  const bool bodyAllowed = detail::BodyAllowed(status_);
  if (!bodyAllowed) {
    owned_.clear();
    body_ = {};
  }
  bool haveType = false;
  bool haveEncoding = false;
  for (const auto& [name, value] : fields.Fields()) {
    if (!internal::ValidHeaderFieldName(name)) continue;
    switch (detail::KnownField(name)) {
      case Known::ContentLength:
      case Known::TransferEncoding:
      case Known::Connection:
      case Known::Date:
        // Continues the field loop, not the switch, so a caller's own value for these four is
        // dropped; the length is computed below instead.
        continue;
      case Known::ContentType:
        haveType = true;
        if (status_ == 304) continue;
        break;
      case Known::ContentEncoding:
        // An empty Content-Encoding does not count as one, so the type is still detected.
        haveEncoding = haveEncoding || !value.empty();
        break;
      case Known::Other:
        break;
    }
    fields_.Add(name, value);
  }
  if (bodyAllowed) {
    if (!haveType && !haveEncoding && !body_.empty()) {
      fields_.Add("Content-Type", DetectContentType(body_.substr(0, 512)));
    }
    fields_.Add("Content-Length", std::to_string(body_.size()));
  }
  detail::AppendStatusLine(block_, true, status_);
  for (const auto& [name, value] : fields_.Fields()) detail::AppendField(block_, name, value);
}

size_t PreparedAnswer::Bytes() const {
  size_t n = sizeof(*this) + block_.capacity() + owned_.capacity();
  for (const auto& [name, value] : fields_.Fields()) n += name.capacity() + value.capacity();
  return n;
}

void WritePrepared(ResponseWriter& w, std::shared_ptr<const PreparedAnswer> answer) {
  if (auto* response = dynamic_cast<detail::Response*>(&w)) {
    if (response->SendPrepared(answer)) return;
  }
  Header& h = w.header();
  // The first line of a name replaces what the map holds; lines after it add to it.
  std::vector<std::string_view> set;
  for (const auto& [name, value] : answer->Fields().Fields()) {
    // Names are compared without case, so "Set-Cookie" followed by "set-cookie" keeps both lines.
    auto same = [&field = name](std::string_view n) { return strings::EqualFold(n, field); };
    if (std::any_of(set.begin(), set.end(), same)) {
      h.Add(name, value);
    } else {
      h.Set(name, value);
      set.push_back(name);
    }
  }
  w.WriteHeader(answer->Status());
  if (!answer->Body().empty()) (void)w.Write(answer->Body());
}

}  // namespace morgenfeld::platform::http
