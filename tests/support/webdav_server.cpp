#include "tests/support/webdav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace morgenfeld::testsupport {
namespace {

constexpr const char* kEndpointPath = "/remote.php/dav/files/test/website";

// Runs a helper program to completion; throws with its output when it fails.
void Run(const std::vector<std::string>& argv, const std::string& logPath) {
  Process::Options o;
  o.argv = argv;
  o.stdoutPath = logPath;
  o.stderrPath = logPath;
  Process p(o);
  int code = p.Wait(std::chrono::seconds(60));
  if (code != 0) {
    throw std::runtime_error("webdav server: " + argv[0] + " failed (" + std::to_string(code) +
                             "): " + ReadFile(logPath));
  }
}

// The password goes to htpasswd on its standard input, so it never shows on a command line.
void WritePasswordFile(const std::string& path, const std::string& user,
                       const std::string& password) {
  std::string cmd = "/usr/bin/htpasswd -c -i '" + path + "' '" + user + "' >/dev/null 2>&1";
  FILE* pipe = popen(cmd.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("webdav server: cannot run htpasswd");
  fwrite(password.data(), 1, password.size(), pipe);
  if (pclose(pipe) != 0) throw std::runtime_error("webdav server: htpasswd failed");
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
void MakeCertificates(const std::string& dir) {
  std::string log = dir + "/openssl.log";
  std::string ec = "ec";
  Run({"/usr/bin/openssl", "req", "-x509", "-newkey", ec, "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out",
       dir + "/ca.pem", "-days", "2", "-subj",
       // A name of its own, so that two test CAs are never taken for each other.
       "/CN=morgenfeld test CA " + std::filesystem::path(dir).filename().string(), "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      log);
  Run({"/usr/bin/openssl", "req", "-new", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj",
       "/CN=localhost"},
      log);
  WriteFile(dir + "/server.ext",
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  Run({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
       "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2",
       "-extfile", dir + "/server.ext"},
      log);
}

std::string Config(const std::string& dir, const std::string& root, int port, bool https) {
  std::string modules = "/usr/lib/apache2/modules/";
  std::string conf;
  for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                        "auth_basic", "alias", "mime", "dav", "dav_fs"}) {
    conf += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
  }
  if (https) {
    conf += "LoadModule ssl_module " + modules + "mod_ssl.so\n";
    conf += "LoadModule socache_shmcb_module " + modules + "mod_socache_shmcb.so\n";
  }
  conf += "ServerRoot /usr/lib/apache2\n";
  conf += "ServerName localhost\n";
  conf += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "PidFile " + dir + "/apache.pid\n";
  conf += "DefaultRuntimeDir " + dir + "\n";
  conf += "ErrorLog " + dir + "/error.log\n";
  conf += "LogLevel warn\n";
  conf += "CustomLog " + dir + "/access.log \"%r %>s\"\n";
  conf += "TypesConfig /etc/mime.types\n";
  conf += "User www-data\nGroup www-data\n";
  conf += "DavLockDB " + dir + "/davlock\n";
  if (https) {
    conf += "SSLEngine on\n";
    conf += "SSLCertificateFile " + dir + "/server.pem\n";
    conf += "SSLCertificateKeyFile " + dir + "/server.key\n";
    conf += "SSLSessionCache shmcb:" + dir + "/ssl_scache(512000)\n";
  }
  conf += std::string("Alias ") + kEndpointPath + " " + root + "\n";
  conf += "<Directory " + root + ">\n";
  conf += "  Dav On\n";
  conf += "  Options None\n  AllowOverride None\n";
  conf += "  AuthType Basic\n  AuthName morgenfeld\n";
  conf += "  AuthUserFile " + dir + "/htpasswd\n";
  conf += "  Require valid-user\n";
  conf += "</Directory>\n";
  return conf;
}

// Runs Apache with the config already in `dir` and waits until it listens on `port`; false when
// it did not come up.
bool LaunchApache(Process& process, int port, const std::string& dir) {
  std::filesystem::remove(dir + "/apache.pid");
  Process::Options o;
  o.argv = {"/usr/sbin/apache2", "-f", dir + "/apache.conf", "-DFOREGROUND"};
  o.stdoutPath = dir + "/stdout.log";
  o.stderrPath = dir + "/stderr.log";
  process = Process(o);
  // Apache writes its pid file only after it has bound the port, so a port that answers then
  // is Apache's and not a stranger's.
  const std::string pidFile = dir + "/apache.pid";
  Eventually(
      [&] {
        return process.Wait(std::chrono::milliseconds(0)) != -1 ||
               (std::filesystem::exists(pidFile) && WaitForPort(port, {}));
      },
      std::chrono::seconds(30));
  return process.running() && std::filesystem::exists(pidFile) && WaitForPort(port, {});
}

// Starts Apache on a fresh free port; false when it did not come up.
bool StartApache(Process& process, int& port, const std::string& dir, const std::string& root,
                 bool https) {
  port = FreePort();
  WriteFile(dir + "/apache.conf", Config(dir, root, port, https));
  return LaunchApache(process, port, dir);
}

}  // namespace

WebDavServer::WebDavServer() : WebDavServer(Options{}) {}

WebDavServer::WebDavServer(Options options) : options_(std::move(options)) {
  dir_ = TempDir("morgenfeld-webdav");
  root_ = dir_ + "/website";
  std::filesystem::create_directories(root_);
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  try {
    WritePasswordFile(dir_ + "/htpasswd", user_, options_.password);
    if (options_.https) {
      MakeCertificates(dir_);
      caFile_ = dir_ + "/ca.pem";
    }
    // Another process may take the free port before Apache binds it; then try a new one.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      up = StartApache(process_, port_, dir_, root_, options_.https);
    }
    if (!up) {
      throw std::runtime_error("webdav server did not come up: " + ReadFile(dir_ + "/stderr.log") +
                               ErrorLog());
    }
  } catch (...) {
    process_.Stop();
    RemoveTree(dir_);
    throw;
  }
}

WebDavServer::~WebDavServer() {
  if (frozen_) Thaw();
  process_.Stop();
  RemoveTree(dir_);
}

std::string WebDavServer::origin() const {
  return (options_.https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string WebDavServer::endpoint() const { return origin() + kEndpointPath; }

void WebDavServer::Put(const std::string& relPath, const std::string& content) const {
  std::string path = root_ + "/" + relPath;
  WriteFile(path, content);
  for (auto p = std::filesystem::path(path).parent_path(); p.string().size() > root_.size();
       p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
}

void WebDavServer::Mkdir(const std::string& relPath) const {
  std::string path = root_ + "/" + relPath;
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

void WebDavServer::Remove(const std::string& relPath) const { RemoveTree(root_ + "/" + relPath); }

std::string WebDavServer::ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

std::string WebDavServer::AccessLog() const { return ReadFile(dir_ + "/access.log"); }

// Process starts every child in a process group of its own, which Apache's workers inherit.
void WebDavServer::Freeze() {
  if (!process_.running() || kill(-process_.pid(), SIGSTOP) != 0) {
    throw std::runtime_error("webdav server: cannot stop");
  }
  frozen_ = true;
}

void WebDavServer::Thaw() {
  if (process_.running()) kill(-process_.pid(), SIGCONT);
  frozen_ = false;
}

void WebDavServer::Stop() {
  if (frozen_) Thaw();
  process_.Stop();
}

// The config keeps the port, so the server comes back where its clients look for it; Apache
// binds with SO_REUSEADDR, so connections of the stopped one in TIME_WAIT do not hold the port.
void WebDavServer::Start() {
  if (process_.running()) return;
  if (!LaunchApache(process_, port_, dir_)) {
    process_.Stop();
    throw std::runtime_error("webdav server did not come up again on port " +
                             std::to_string(port_) + ": " + ReadFile(dir_ + "/stderr.log") +
                             ErrorLog());
  }
}

int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

SilentServer::SilentServer() {
  fd_ = ListenOnLoopback(1024, port_);
  thread_ = std::thread([this] { Serve(); });
}

SilentServer::~SilentServer() {
  shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  for (int conn : connections_) close(conn);
  close(fd_);
}

std::string SilentServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SilentServer::Serve() {
  while (true) {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (conn < 0) return;
    connections_.push_back(conn);
    accepted_.fetch_add(1);
  }
}

}  // namespace morgenfeld::testsupport
