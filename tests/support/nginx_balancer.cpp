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

// Runs nginx with the config for `port` in `dir` and waits until it listens there; false when it
// did not come up.
bool Launch(Process& process, const std::string& dir, int port,
            const std::vector<int>& upstreamPorts) {
  const std::string pidFile = dir + "/nginx.pid";
  std::filesystem::remove(pidFile);
  WriteFile(dir + "/nginx.conf", Config(dir, port, upstreamPorts));
  Process::Options o;
  // -e: the error log of the start itself goes here too, not to the packaged default folder.
  o.argv = {"/usr/sbin/nginx",  "-p", dir,          "-c", dir + "/nginx.conf", "-e",
            dir + "/error.log", "-g", "daemon off;"};
  o.stdoutPath = dir + "/stdout.log";
  o.stderrPath = dir + "/stderr.log";
  process = Process(o);
  // nginx writes its pid file after it has bound its port: a port that answers then is its own.
  Eventually(
      [&] {
        return process.Wait(std::chrono::milliseconds(0)) != -1 ||
               (std::filesystem::exists(pidFile) && WaitForPort(port, {}));
      },
      std::chrono::seconds(30));
  return process.running() && WaitForPort(port, {});
}

}  // namespace

NginxBalancer::NginxBalancer(const std::vector<int>& upstreamPorts) {
  dir_ = TempDir("morgenfeld-nginx");
  try {
    // Another process may take the free port before nginx binds it; then try a new one.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = FreePort();
      up = Launch(process_, dir_, port_, upstreamPorts);
    }
    if (!up) {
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
