// An in-process server on a free loopback port for the tests of the HTTP layer.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/http/http.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, Timeouts timeouts = {})
      : port_(testsupport::FreePort()),
        server_(":" + std::to_string(port_), std::move(handler), timeouts) {
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(10))) {
      ADD_FAILURE() << "server did not listen on port " << port_;
    }
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }

 private:
  int port_;
  Server server_;
  errors::Error result_;
  std::thread thread_;
};

}  // namespace morgenfeld::platform::http::testing
