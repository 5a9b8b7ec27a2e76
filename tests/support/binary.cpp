#include "tests/support/binary.h"

#include <sstream>
#include <utility>

namespace morgenfeld::e2e {

namespace ts = testsupport;

Binary::Binary(const std::string& portSetting, int port, std::map<std::string, std::string> env)
    : port_(port) {
  Start(portSetting, std::move(env));
}

Binary::Binary() : port_(ts::FreePort()) { Start(std::to_string(port_), {}); }

Binary::Binary(int maxOpenFiles) : port_(ts::FreePort()) {
  Start(std::to_string(port_), {}, maxOpenFiles);
}

void Binary::Start(const std::string& port, std::map<std::string, std::string> env,
                   int maxOpenFiles) {
  dir_ = ts::TempDir("morgenfeld-e2e");
  stderrPath_ = dir_ + "/stderr.log";
  ts::Process::Options options;
  options.argv = {MORGENFELD_BINARY};
  if (maxOpenFiles > 0) {
    // The shell lowers the limit and becomes the binary, so the pid stays the binary's.
    options.argv = {"/bin/sh", "-c",
                    "ulimit -n " + std::to_string(maxOpenFiles) + " && exec " + MORGENFELD_BINARY};
  }
  // The content site's store and cache on ports where nothing listens, so that a test never
  // reaches a service that happens to run on this machine.
  options.env = {{"WEBDAV_ORIGIN", "http://127.0.0.1:" + std::to_string(ts::FreePort())},
                 {"VALKEY_ADDR", "127.0.0.1:" + std::to_string(ts::FreePort())}};
  for (auto& [name, value] : env) options.env[name] = std::move(value);
  options.env["PORT"] = port;
  options.stdoutPath = dir_ + "/stdout.log";
  options.stderrPath = stderrPath_;
  options.workDir = dir_;
  process_ = ts::Process(options);
}

Binary::~Binary() {
  if (process_.running()) process_.Stop();
  ts::RemoveTree(dir_);
}

std::string Binary::Log() const { return ts::ReadFile(stderrPath_); }

std::vector<std::string> Binary::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Binary::WaitForLog(const std::string& needle, std::chrono::milliseconds limit) const {
  return ts::Eventually([&] { return Log().find(needle) != std::string::npos; }, limit);
}

bool Binary::WaitReady(std::chrono::milliseconds limit) const {
  return port_ != 0 && ts::WaitForPort(port_, limit);
}

std::string StaticFile(const std::string& path) {
  return ts::ReadFile(std::string(MORGENFELD_SOURCE_DIR) + "/web/static/" + path);
}

}  // namespace morgenfeld::e2e
