// A real nginx in front of several instances of the binary, as a load balancer would run it: an
// upstream of loopback ports with keep-alive connections, a failed instance passed over for a
// while, and a request that fails on one instance tried on the next. Everything it writes lives in
// a temp folder of its own; it runs in the foreground and is stopped by pid (also when a test
// fails). Its config is tests/support/nginx_balancer.conf, which the benchmarks fill in too.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morgenfeld::testsupport {

class NginxBalancer {
 public:
  // Writes the config for the instances on 127.0.0.1:`upstreamPorts`, starts nginx on a free
  // loopback port and waits until it accepts connections. Throws std::runtime_error (with nginx's
  // error log) when it does not come up.
  explicit NginxBalancer(const std::vector<int>& upstreamPorts);
  ~NginxBalancer();
  NginxBalancer(const NginxBalancer&) = delete;
  NginxBalancer& operator=(const NginxBalancer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;
  // The access log so far, one line per request:
  //   STATUS METHOD URI upstream_status="S1, S2" upstream="127.0.0.1:P1, 127.0.0.1:P2"
  // with one upstream per instance tried (the last one answered; "-" when none was asked).
  std::string AccessLog() const;
  // nginx's error log so far (for diagnostics in failing tests).
  std::string ErrorLog() const;

 private:
  std::string dir_;
  int port_ = 0;
  Process process_;
};

}  // namespace morgenfeld::testsupport
