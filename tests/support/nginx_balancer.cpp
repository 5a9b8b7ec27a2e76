#include "tests/support/nginx_balancer.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace morgenfeld::testsupport {
namespace {

// Replaces every `name` in `text` with `value`.
void Fill(std::string& text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

std::string Config(const std::string& dir, int port, const std::vector<int>& upstreamPorts) {
  std::string conf =
      ReadFile(std::string(MORGENFELD_SOURCE_DIR) + "/tests/support/nginx_balancer.conf");
  if (conf.empty()) throw std::runtime_error("nginx balancer: its config template is missing");
  std::string servers;
  for (int upstream : upstreamPorts) {
    servers += "server 127.0.0.1:" + std::to_string(upstream) + " max_fails=1 fail_timeout=2s;\n";
  }
  // As root, nginx's workers would run as "nobody"; the user Apache's tests run as is as good
  // and is known to exist where the tests run.
  Fill(conf, "@USER@", geteuid() == 0 ? "user www-data www-data;" : "");
  Fill(conf, "@SERVERS@", servers);
  Fill(conf, "@DIR@", dir);
  Fill(conf, "@PORT@", std::to_string(port));
  return conf;
}

}  // namespace

NginxBalancer::NginxBalancer(const std::vector<int>& upstreamPorts) {
  dir_ = TempDir("morgenfeld-nginx");
  port_ = FreePort();
  const std::string pidFile = dir_ + "/nginx.pid";
  try {
    WriteFile(dir_ + "/nginx.conf", Config(dir_, port_, upstreamPorts));
    Process::Options o;
    // -e: the error log of the start itself goes here too, not to the packaged default folder.
    o.argv = {"/usr/sbin/nginx",   "-p", dir_,         "-c", dir_ + "/nginx.conf", "-e",
              dir_ + "/error.log", "-g", "daemon off;"};
    o.stdoutPath = dir_ + "/stdout.log";
    o.stderrPath = dir_ + "/stderr.log";
    process_ = Process(o);
    // nginx writes its pid file after it has bound its port: a port that answers then is its own.
    Eventually(
        [&] {
          return process_.Wait(std::chrono::milliseconds(0)) != -1 ||
                 (std::filesystem::exists(pidFile) && WaitForPort(port_, {}));
        },
        std::chrono::seconds(30));
    if (!process_.running() || !WaitForPort(port_, {})) {
      throw std::runtime_error("nginx did not come up: " + ReadFile(dir_ + "/stderr.log") +
                               ErrorLog());
    }
  } catch (...) {
    process_.Stop();
    RemoveTree(dir_);
    throw;
  }
}

NginxBalancer::~NginxBalancer() {
  const pid_t group = process_.pid();
  // Workers left behind by a master that had to be killed share its process group.
  if (process_.Stop() == 128 + SIGKILL) kill(-group, SIGKILL);
  RemoveTree(dir_);
}

std::string NginxBalancer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string NginxBalancer::AccessLog() const { return ReadFile(dir_ + "/access.log"); }

std::string NginxBalancer::ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

}  // namespace morgenfeld::testsupport
