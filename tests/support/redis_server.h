// A real redis-server on a free loopback port with its own temp folder, for tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morgenfeld::testsupport {

// Runs one command through redis-cli against 127.0.0.1:port (with the password, if any, in the
// environment, never on the command line), writing its output under `dir`; returns the raw output
// without the final line feed. Throws std::runtime_error when redis-cli does not finish.
std::string RunRedisCli(int port, const std::string& password,
                        const std::vector<std::string>& words, const std::string& dir);

// Quotes a config value the way redis.conf reads double-quoted strings.
std::string QuoteRedisConfig(const std::string& value);

class RedisServer {
 public:
  // Starts redis-server (--save '' --appendonly no) and waits until it accepts connections;
  // `password` set means requirepass. Throws std::runtime_error when it does not come up.
  explicit RedisServer(std::string password = "");
  ~RedisServer();

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string addr() const;
  const std::string& password() const { return password_; }

  // Stops the server (by pid) and starts it again on the same port, empty.
  void Stop();
  void Start();
  // Freezes the server with SIGSTOP (it keeps its port and connections but answers nothing) and
  // lets it go on with SIGCONT. Stop and the destructor let a frozen server go on first.
  void Pause();
  void Resume();

  // Runs one command through redis-cli and returns its raw output without the final line feed
  // (for tests that look at keys and expiries).
  std::string Cli(const std::vector<std::string>& words) const;

 private:
  int port_ = 0;
  std::string password_;
  std::string dir_;
  bool paused_ = false;
  Process process_;
};

}  // namespace morgenfeld::testsupport
