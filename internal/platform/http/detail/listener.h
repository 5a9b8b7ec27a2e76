// The listening socket of the server and its accept loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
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
  // Stops accepting and closes every connection on every loop (CloseConnections); cuts a drain
  // short. Once the handlers have returned on every loop, it stops the loops (Loop::Stop), so
  // that their Run returns whatever else they may still hold, such as the watches of clients
  // kept per loop. Thread-safe; later calls do nothing.
  void Shutdown();
  // Stops accepting and drains every loop (DrainConnections); stops the loops as Shutdown does
  // once no connection or handler is left on any, and calls Shutdown when `grace` passes first.
  // Thread-safe; does nothing once a drain or a shutdown has begun.
  void Drain(std::chrono::milliseconds grace);
  // The failure that ended the accept loop ("accept tcp :8080: ..."), after which the listener
  // shut down by itself; empty otherwise. Read once the loops have returned.
  const errors::Error& error() const { return error_; }

 private:
  void Accept();
  // After a failure that passes (out of descriptors or memory): logs it, once a second at most,
  // and accepts again after a pause that doubles up to a second while the failures go on.
  void RetryAccept(const boost::system::error_code& ec);
  // Closes the listening socket; on the first loop's thread.
  void StopAccepting();
  // Drains (or closes) the connections of every loop, and stops the loops once all are done;
  // on the first loop's thread.
  void EndLoops(bool drain);

  std::vector<task::Loop*> loops_;
  const Config& config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  size_t next_ = 0;
  bool stopping_ = false;                                    // on the first loop's thread
  bool closed_ = false;                                      // the same; set by Shutdown
  bool ending_ = false;                                      // the same; set by EndLoops
  boost::asio::steady_timer grace_;                          // a drain's end, on the first loop
  std::atomic<size_t> serving_{0};                           // loops not yet done after EndLoops
  std::chrono::milliseconds retryPause_{0};                  // 0 after a connection came in
  std::chrono::steady_clock::time_point lastAcceptError_{};  // when one was last logged
  errors::Error error_;
};

}  // namespace morgenfeld::platform::http::detail
