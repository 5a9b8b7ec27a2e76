// A loopback HTTP/1.1 proxy in front of a real server (the Apache WebDAV store of the site stack)
// that answers the requests for chosen paths itself with an error status, for a fault a real
// store shows only now and then: one file among many that the server fails on. Everything else
// passes through byte for byte, on kept-alive connections too.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morgenfeld::e2e {

class FaultProxy {
 public:
  // Listens on a free loopback port; throws std::runtime_error when it cannot. Until SetUpstream,
  // every connection is closed at once, as by a server that is not there.
  FaultProxy();
  // Stops listening and closes every connection.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // Passes requests on to 127.0.0.1:`port` from now on.
  void SetUpstream(int port) { upstream_ = port; }
  // Requests whose target contains `pathPart` get `status` with an empty body, and their
  // connection closes; 0 lets them through again. Thread-safe.
  void Fail(const std::string& pathPart, int status);
  // How many requests it failed so far.
  int failed() const { return failed_.load(); }

 private:
  void Accept();
  void Serve(int client);
  // Passes the next request of `client` on to `upstream`, or answers it with its fault; false
  // once the connection is to end.
  bool PassOn(int client, int upstream, std::string& buf);
  // The status for a request head, or 0 to pass it on.
  int FaultFor(const std::string& head);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> upstream_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, int> faults_;  // guarded by mu_
  std::vector<int> sockets_;           // guarded by mu_: every open connection, both sides
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread acceptor_;
};

}  // namespace morgenfeld::e2e
