// The whole site for black-box tests: a real redis-server (or a closed port in its place), a
// real Apache WebDAV store holding a copy of the sample content, and the built binary pointed at
// both, all on free loopback ports and stopped by pid when the stack goes out of scope.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::e2e {

struct SiteOptions {
  // Start a redis-server for the cache; false points VALKEY_ADDR at a port where nothing listens.
  bool valkey = true;
  // The cache's password (requirepass); the binary gets it as VALKEY_PASSWORD.
  std::string valkeyPassword;
  // Copy the sample content (examples/site) into the store before the binary starts.
  bool sampleContent = true;
  // Serve the store over HTTPS with a throw-away CA, which the binary trusts through
  // WEBDAV_CA_FILE unless `trustStoreCA` is false.
  bool https = false;
  bool trustStoreCA = true;
  // The store's password; the binary gets it as TEST_PW.
  std::string password = "site-test-pw";
  // Set for the binary on top of the stack's own settings (an empty value sets it empty).
  std::map<std::string, std::string> env;
  // Where the binary's standard error and output go, such as a pipe of the test's
  // (/proc/self/fd/N); empty: files of the stack, which Log() and Stdout() read.
  std::string stderrPath;
  std::string stdoutPath;
};

class SiteStack {
 public:
  // Starts everything and waits until the binary accepts connections. Throws std::runtime_error
  // (with the binary's log) when something does not come up.
  explicit SiteStack(SiteOptions options = {});
  ~SiteStack();
  SiteStack(const SiteStack&) = delete;
  SiteStack& operator=(const SiteStack&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;
  // Origins handed to the binary as CDN_ORIGIN and PLACEHOLDER_ORIGIN: loopback ports where
  // nothing listens, so a browser never leaves the machine.
  const std::string& cdnOrigin() const { return cdnOrigin_; }
  const std::string& placeholderOrigin() const { return placeholderOrigin_; }

  // Starts one more instance of the binary on the same cache and store, with the stack's
  // settings and `env` on top, and waits until it accepts connections; its port. It logs to a
  // file of its own (InstanceLog) and stops with the stack. Throws as the constructor does.
  int AddInstance(const std::map<std::string, std::string>& env = {});
  // What the instance on `port` (AddInstance) wrote to standard error so far.
  std::string InstanceLog(int port) const;
  // The pid of the instance on `port` (AddInstance), or -1 when there is none or it has ended.
  pid_t InstancePid(int port) const;
  // Ends the instance on `port` (AddInstance) at once with SIGKILL, as a crash would, and waits
  // for it; does nothing when there is none.
  void KillInstance(int port);

  testsupport::WebDavServer& webdav() { return *webdav_; }
  // The cache, or null when the stack runs without one.
  testsupport::RedisServer* redis() { return redis_.get(); }
  testsupport::Process& process() { return binary_; }

  // What the binary wrote to standard error (the log) and standard output so far.
  std::string Log() const;
  std::vector<std::string> LogLines() const;
  std::string Stdout() const;

  // One request on a fresh connection to the binary.
  testsupport::HttpResponse Request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers = {}) const;
  testsupport::HttpResponse Get(const std::string& target,
                                const std::vector<std::string>& headers = {}) const {
    return Request("GET", target, headers);
  }

 private:
  // Starts the binary with `o` on `port` and waits for it; throws with its log `logPath`.
  static testsupport::Process start(testsupport::Process::Options o, int port,
                                    const std::string& logPath);

  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<testsupport::WebDavServer> webdav_;
  std::string dir_;
  std::string cdnOrigin_;
  std::string placeholderOrigin_;
  int port_ = 0;
  testsupport::Process binary_;
  // What every instance is started with; PORT and the log files are set per instance.
  testsupport::Process::Options settings_;
  std::vector<std::pair<int, testsupport::Process>> instances_;
};

// The value of the unlabelled sample `name` on /metrics of the admin listener on `adminPort`; -1
// when there is none.
double AdminMetric(int adminPort, const std::string& name);

// The sample content folder of the source tree.
std::string SampleSiteDir();
// The page folders of the sample content (not starting with "." or "_"), sorted by name.
std::vector<std::string> SamplePages();
// The whole content of a file of the sample content, `relPath` below examples/site.
std::string SampleFile(const std::string& relPath);

}  // namespace morgenfeld::e2e
