// A response writer double that keeps every call, and can fail a chosen Write or the Flush.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::testing {

class Recorder : public platform::http::ResponseWriter {
 public:
  struct Call {
    std::string kind;   // "Write", "Flush" or "WriteHeader"
    std::string bytes;  // what Write was given
    int status = 0;     // what WriteHeader was given
  };

  // Write number `failWrite` (counted from 1) and every later one fail with `writeErr`.
  int failWrite = 0;
  platform::errors::Error writeErr = platform::errors::New("connection reset by peer");
  // When set, Flush fails with it.
  platform::errors::Error flushErr;

  // Runs at every Write, before it is recorded.
  std::function<void()> onWrite;

  std::vector<Call> calls;

  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override { calls.push_back({"WriteHeader", {}, status}); }
  platform::errors::Error Write(std::string_view bytes) override {
    if (onWrite) onWrite();
    calls.push_back({"Write", std::string(bytes), 0});
    if (failWrite > 0 && ++writes_ >= failWrite) return writeErr;
    body_.append(bytes);
    return {};
  }
  platform::errors::Error Flush() override {
    calls.push_back({"Flush", {}, 0});
    return flushErr;
  }

  // The bytes that were accepted.
  const std::string& body() const { return body_; }
  // The status sent: the one given to WriteHeader, else 200 once bytes went out, else 0.
  int status() const {
    for (const Call& c : calls) {
      if (c.kind == "WriteHeader") return c.status;
      if (c.kind == "Write") return 200;
    }
    return 0;
  }
  // The kinds of the calls in order, with the size of each Write: "Write(4096) Flush".
  std::string trace() const {
    std::string out;
    for (const Call& c : calls) {
      if (!out.empty()) out += ' ';
      out += c.kind;
      if (c.kind == "Write") out += "(" + std::to_string(c.bytes.size()) + ")";
      if (c.kind == "WriteHeader") out += "(" + std::to_string(c.status) + ")";
    }
    return out;
  }

 private:
  platform::http::Header header_;
  int writes_ = 0;
  std::string body_;
};

}  // namespace morgenfeld::testing
