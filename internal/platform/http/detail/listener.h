// The listening socket of the server and its accept loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/detail/connection.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http::detail {

// Accepts on the first of its loops and hands each connection to the next loop in turn. The
// loops and the config must outlive it.
class Listener {
 public:
  Listener(std::vector<task::Loop*> loops, const Config& config);

  // Opens `addr`: ":PORT" for all local addresses (IPv6 dual-stack, IPv4 where IPv6 is missing)
  // or "HOST:PORT". The port is an optional sign and digits in 0..65535, never a service name.
  // Errors read "listen tcp: address 65536: invalid port", "listen tcp :8080: bind: address
  // already in use" and the like. Call before the loops run.
  errors::Error Listen(const std::string& addr);
  // Starts accepting. Call once, after Listen succeeded.
  void Start();
  // Stops accepting and closes every connection on every loop (CloseConnections), which lets
  // the loops return once their handlers have finished. Thread-safe; later calls do nothing.
  void Shutdown();
  // The failure that ended the accept loop ("accept tcp :8080: ..."), after which the listener
  // shut down by itself; empty otherwise. Read once the loops have returned.
  const errors::Error& error() const { return error_; }

 private:
  void Accept();
  // After a failure that passes (out of descriptors or memory): logs it, once a second at most,
  // and accepts again after a pause that doubles up to a second while the failures go on.
  void RetryAccept(const boost::system::error_code& ec);

  std::vector<task::Loop*> loops_;
  const Config& config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  size_t next_ = 0;
  bool stopping_ = false;                                    // on the first loop's thread
  std::chrono::milliseconds retryPause_{0};                  // 0 after a connection came in
  std::chrono::steady_clock::time_point lastAcceptError_{};  // when one was last logged
  errors::Error error_;
};

}  // namespace morgenfeld::platform::http::detail
