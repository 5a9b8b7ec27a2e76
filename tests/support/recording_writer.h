// A ResponseWriter double that keeps the status, header and body of one response, for tests of
// single handlers and layers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace morgenfeld::testing {

class RecordingWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  platform::errors::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body_.append(bytes);
    return {};
  }
  platform::errors::Error Flush() override { return {}; }

  // The status sent, 200 when the handler wrote nothing and set none.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const platform::http::Header& headers() const { return header_; }

 private:
  platform::http::Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace morgenfeld::testing
