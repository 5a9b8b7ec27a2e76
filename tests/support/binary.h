// The built server binary as a child process for black-box tests: its own free port, its
// standard error in a temp file, stopped by pid when the test ends.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morgenfeld::e2e {

class Binary {
 public:
  // Starts the binary with PORT set to `portSetting` on top of `env` (the store and the cache
  // default to closed loopback ports); `port` is where it should listen (0: nowhere).
  Binary(const std::string& portSetting, int port, std::map<std::string, std::string> env = {});
  // Starts the binary on a fresh free port.
  Binary();
  // Starts the binary on a fresh free port with its open-file limit lowered to `maxOpenFiles`.
  explicit Binary(int maxOpenFiles);
  ~Binary();
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  // The port the binary is expected to listen on.
  int port() const { return port_; }
  testsupport::Process& process() { return process_; }
  // What the binary wrote to standard error so far.
  std::string Log() const;
  // The log split into lines, without their line feeds.
  std::vector<std::string> LogLines() const;
  // Waits until a line of the log contains `needle`; false after `limit`.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;
  // Waits until the binary accepts connections; false after `limit`.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

 private:
  void Start(const std::string& port, std::map<std::string, std::string> env, int maxOpenFiles = 0);

  int port_ = 0;
  std::string dir_;
  std::string stderrPath_;
  testsupport::Process process_;
};

// The content of a file of the source tree's web/static folder.
std::string StaticFile(const std::string& path);

}  // namespace morgenfeld::e2e
