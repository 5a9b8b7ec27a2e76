// A real Apache 2.4 with mod_dav serving a temp folder under /remote.php/dav/files/test/website
// with basic auth (user "test"), over HTTP or HTTPS with a throw-away CA, for tests; and a
// listener that stands for a store that hangs.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace morgenfeld::testsupport {

class WebDavServer {
 public:
  struct Options {
    bool https = false;
    std::string password = "secret";
  };

  // Writes the config (and for HTTPS a CA and a server certificate for 127.0.0.1 and localhost),
  // starts apache2 in the foreground and waits for it. Throws std::runtime_error on failure.
  WebDavServer();
  explicit WebDavServer(Options options);
  ~WebDavServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string origin() const;
  // origin() + "/remote.php/dav/files/test/website".
  std::string endpoint() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return options_.password; }
  // PEM file of the CA that signed the HTTPS certificate (empty for HTTP).
  const std::string& caFile() const { return caFile_; }
  // The local folder that is served.
  const std::string& root() const { return root_; }

  // Writes a file below the served folder (parents created); `relPath` has no leading "/".
  void Put(const std::string& relPath, const std::string& content) const;
  // Creates a folder below the served folder.
  void Mkdir(const std::string& relPath) const;
  // Removes a file or folder below the served folder.
  void Remove(const std::string& relPath) const;
  // Apache's error log so far (for diagnostics in failing tests).
  std::string ErrorLog() const;
  // Apache's access log so far: one line per request, "METHOD TARGET PROTOCOL STATUS".
  std::string AccessLog() const;

  // Stops Apache and its workers (SIGSTOP to its process group): the kernel still accepts
  // connections and takes requests, but nothing answers until Thaw (SIGCONT). Freeze throws
  // std::runtime_error when Apache is not running. The destructor thaws a frozen server before
  // it stops it.
  void Freeze();
  void Thaw();

  // Stops Apache (thawing a frozen one first) and keeps its folder, config and port. Start runs
  // it again on the same port and waits until it listens; it throws std::runtime_error when
  // Apache does not come up (another process took the port, for example). Both do nothing when
  // Apache is already stopped or running.
  void Stop();
  void Start();

 private:
  Options options_;
  std::string user_ = "test";
  int port_ = 0;
  std::string dir_;
  std::string root_;
  std::string caFile_;
  bool frozen_ = false;
  Process process_;
};

// A listening TCP socket on 127.0.0.1 at a free port, which is stored in `port`. Throws
// std::runtime_error when it cannot listen.
int ListenOnLoopback(int backlog, int& port);

// A loopback TCP listener that accepts every connection and never reads or answers: a store that
// hangs. Connections stay open until the object goes.
class SilentServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;  // the accepting thread's only
  std::thread thread_;
};

}  // namespace morgenfeld::testsupport
