// An in-process server on a free loopback port for the tests of the HTTP layer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/http/http.h"
#include "tests/support/process.h"

namespace morgenfeld::platform::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, Timeouts timeouts = {}, unsigned threads = 0,
                      Limits limits = {})
      : port_(testsupport::FreePort()),
        server_(":" + std::to_string(port_), std::move(handler), timeouts, threads, limits) {
    thread_ = std::thread([this] {
      result_ = server_.ListenAndServe();
      returned_ = true;
    });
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
  Server& server() { return server_; }

  // Whether ListenAndServe has returned.
  bool returned() const { return returned_; }
  // Waits up to `limit` for ListenAndServe to return; false when it is still serving.
  bool ReturnsWithin(std::chrono::milliseconds limit) const {
    return testsupport::Eventually([this] { return returned_.load(); }, limit);
  }
  // What ListenAndServe returned; read once it has.
  const errors::Error& result() const { return result_; }

 private:
  int port_;
  Server server_;
  errors::Error result_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace morgenfeld::platform::http::testing
