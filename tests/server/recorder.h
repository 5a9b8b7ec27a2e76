// A response writer that keeps what a handler wrote, for tests of single layers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace morgenfeld::server::test {

class Recorder : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  platform::errors::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body_ += bytes;
    return {};
  }
  platform::errors::Error Flush() override { return {}; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  platform::http::Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace morgenfeld::server::test
