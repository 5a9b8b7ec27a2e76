/*
 * Brings up a cache, a WebDAV store and the binary under test, and gives tests requests, logs and
 * metrics to look at. The two servers start first because their addresses go into the binary's
 * environment. The resulting settings are kept in settings_, from which AddInstance starts further
 * processes on the same cache and store. The first binary and the added ones all pass through
 * start, which returns only once the port answers.
 */
#include "tests/support/site_stack.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace morgenfeld::e2e {

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

std::string LoopbackOrigin() { return "http://127.0.0.1:" + std::to_string(ts::FreePort()); }

}  // namespace

SiteStack::SiteStack(SiteOptions options) {
  if (options.valkey) redis_ = std::make_unique<ts::RedisServer>(options.valkeyPassword);
  webdav_ = std::make_unique<ts::WebDavServer>(
      ts::WebDavServer::Options{options.https, options.password});
  if (options.sampleContent) {
    fs::copy(SampleSiteDir(), webdav_->root(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  dir_ = ts::TempDir("morgenfeld-site");
  cdnOrigin_ = LoopbackOrigin();
  placeholderOrigin_ = LoopbackOrigin();
  port_ = ts::FreePort();

  ts::Process::Options o;
  o.argv = {MORGENFELD_BINARY};
  o.env = {
      {"PORT", std::to_string(port_)},
      {"WEBDAV_ORIGIN", webdav_->origin()},
      {"TEST_PW", options.password},
      {"VALKEY_ADDR", redis_ ? redis_->addr() : "127.0.0.1:" + std::to_string(ts::FreePort())},
      {"CDN_ORIGIN", cdnOrigin_},
      {"PLACEHOLDER_ORIGIN", placeholderOrigin_},
  };
  if (!options.valkeyPassword.empty()) o.env["VALKEY_PASSWORD"] = options.valkeyPassword;
  if (options.https && options.trustStoreCA) o.env["WEBDAV_CA_FILE"] = webdav_->caFile();
  o.unset = {"VALKEY_PASSWORD", "WEBDAV_CA_FILE"};
  // Applied last, so a test can override the stack's values. PORT should not be among them,
  // because start waits on port_.
  for (auto& [k, v] : options.env) o.env[k] = v;
  o.workDir = dir_;
  // The copy includes the test's overrides, so added instances get them too; AddInstance replaces
  // PORT and both output paths.
  settings_ = o;
  o.stdoutPath = options.stdoutPath.empty() ? dir_ + "/stdout.log" : options.stdoutPath;
  o.stderrPath = options.stderrPath.empty() ? dir_ + "/stderr.log" : options.stderrPath;
  try {
    binary_ = start(o, port_, dir_ + "/stderr.log");
  } catch (...) {
    // With the constructor throwing, ~SiteStack does not run; the servers are released by their
    // own members, but this folder is not.
    ts::RemoveTree(dir_);
    throw;
  }
}

// Polls for either of two ends: the process has exited, or the port accepts a connection. Watching
// for the exit makes a binary that quits at startup fail at once instead of after 30 seconds.
ts::Process SiteStack::start(ts::Process::Options o, int port, const std::string& logPath) {
  ts::Process binary(o);
  bool up = ts::Eventually(
      [&] { return binary.Wait(std::chrono::milliseconds(0)) != -1 || ts::WaitForPort(port, {}); },
      std::chrono::seconds(30));
  // The wait also succeeds when the process has exited, so running() is what tells a started
  // binary from a dead one.
  if (!up || !binary.running()) {
    std::string log = ts::ReadFile(logPath);
    binary.Stop();
    throw std::runtime_error("the binary did not come up; its log:\n" + log);
  }
  return binary;
}

int SiteStack::AddInstance(const std::map<std::string, std::string>& env) {
  ts::Process::Options o = settings_;
  const int port = ts::FreePort();
  o.env["PORT"] = std::to_string(port);
  for (const auto& [k, v] : env) o.env[k] = v;
  const std::string log = dir_ + "/stderr-" + std::to_string(port) + ".log";
  o.stdoutPath = dir_ + "/stdout-" + std::to_string(port) + ".log";
  o.stderrPath = log;
  // Stored only after start succeeds, so a failed start leaves instances_ as it was.
  instances_.emplace_back(port, start(o, port, log));
  return port;
}

std::string SiteStack::InstanceLog(int port) const {
  return ts::ReadFile(dir_ + "/stderr-" + std::to_string(port) + ".log");
}

pid_t SiteStack::InstancePid(int port) const {
  for (const auto& [p, instance] : instances_) {
    if (p == port) return instance.pid();
  }
  return -1;
}

void SiteStack::KillInstance(int port) {
  for (auto& [p, instance] : instances_) {
    // The entry stays in instances_, and the destructor passes over it because it no longer runs.
    if (p == port) instance.Stop(SIGKILL);
  }
}

// The processes stop before their working folder is removed. The cache and store are members,
// destroyed after this body, so they outlive every binary that uses them.
SiteStack::~SiteStack() {
  for (auto& [port, instance] : instances_) {
    if (instance.running()) instance.Stop();
  }
  if (binary_.running()) binary_.Stop();
  ts::RemoveTree(dir_);
}

std::string SiteStack::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string SiteStack::Log() const { return ts::ReadFile(dir_ + "/stderr.log"); }

std::vector<std::string> SiteStack::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  // Text after the last line feed counts as a line too, so a read during a write can end in a
  // partial one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SiteStack::Stdout() const { return ts::ReadFile(dir_ + "/stdout.log"); }

ts::HttpResponse SiteStack::Request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers) const {
  return ts::Request(port_, method, target, headers);
}

std::string SampleSiteDir() { return std::string(MORGENFELD_SOURCE_DIR) + "/examples/site"; }

std::vector<std::string> SamplePages() {
  std::vector<std::string> pages;
  for (const auto& entry : fs::directory_iterator(SampleSiteDir())) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory() && name[0] != '.' && name[0] != '_') pages.push_back(name);
  }
  // Directory iteration has no guaranteed order, so sorting keeps the result stable.
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::string SampleFile(const std::string& relPath) {
  return ts::ReadFile(SampleSiteDir() + "/" + relPath);
}

double AdminMetric(int adminPort, const std::string& name) {
  const std::string page = testsupport::Request(adminPort, "GET", "/metrics").body;
  std::smatch m;
  // The line feed in front and the space after the name pin the match to a whole unlabelled line:
  // for x, "x 12" gives 12, while "x_total 12" and "x{a="b"} 12" do not match. The name goes into
  // the pattern unescaped, so regex characters in it keep their special meaning.
  if (!std::regex_search(page, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
  return std::stod(m[1]);
}

}  // namespace morgenfeld::e2e
