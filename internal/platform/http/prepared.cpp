#include <memory>
#include <string>
#include <utility>

#include "internal/platform/http/http.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::http {

namespace {

bool carriesBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool dropped(std::string_view name) {
  return strings::EqualFold(name, "Date") || strings::EqualFold(name, "Connection") ||
         strings::EqualFold(name, "Transfer-Encoding") ||
         strings::EqualFold(name, "Content-Length");
}

}  // namespace

PreparedAnswer::PreparedAnswer(int status, const Header& fields, std::string body)
    : status_(status), body_(std::move(body)) {
  for (const auto& [name, value] : fields.Fields()) {
    if (!dropped(name)) fields_.Add(name, value);
  }
  if (carriesBody(status)) fields_.Set("Content-Length", std::to_string(body_.size()));
}

size_t PreparedAnswer::Bytes() const {
  size_t n = sizeof(*this) + body_.size();
  for (const auto& [name, value] : fields_.Fields()) n += name.size() + value.size() + 4;
  return n;
}

void WritePrepared(ResponseWriter& w, std::shared_ptr<const PreparedAnswer> answer) {
  Header& h = w.header();
  for (const auto& [name, value] : answer->Fields().Fields()) h.Del(name);
  for (const auto& [name, value] : answer->Fields().Fields()) h.Add(name, value);
  w.WriteHeader(answer->Status());
  if (carriesBody(answer->Status()) && !answer->Body().empty()) (void)w.Write(answer->Body());
}

}  // namespace morgenfeld::platform::http
