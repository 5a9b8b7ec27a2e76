// One TCP connection to the server, used by Client. Not part of the package's interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/valkey/valkey.h"

struct redisReader;

namespace morgenfeld::platform::valkey {

// A connection that is authenticated and ready for commands. Once a transport failure or a
// time-out broke it, every call fails at once; the owner replaces it.
class Connection {
 public:
  // Dials the first reachable address of `options`, then sends AUTH (or PING) and checks the
  // answer. Starts the reply reader when pipelining is on.
  static std::pair<std::shared_ptr<Connection>, Error> Open(const Options& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The command in the wire format.
  static std::string Format(const std::vector<std::string>& words);

  // Sends one formatted command and waits for its reply. Safe from many threads.
  Reply Do(std::string_view command);
  // Whether a failure has ended this connection.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  struct Pending;
  struct Group;

  Connection(int fd, std::string peer, const Options& options);

  Reply doPipelined(std::string_view command);
  Reply doSerial(std::string_view command);
  // Writes the queued commands as one batch when no replies are due; run by the one thread that
  // set writing_.
  void flush();
  void wait(Pending& pending);
  void readLoop();
  // Feeds received bytes to the reply reader and collects the replies that are complete.
  Error parse(const char* data, size_t size, std::vector<redisReply*>& replies);
  // Marks the connection broken (the first error wins), fails every command that waits for a
  // reply and wakes the reader.
  void fail(const Error& err);
  Error writeAll(std::string_view bytes);
  // Reads until one whole reply arrived; a time-out when the server stays silent (serial use).
  std::pair<redisReply*, Error> readOne();
  Error transportError(const char* op, int errnum) const;
  Error timeoutError(const char* op) const;

  const int fd_;
  const std::string peer_;
  const std::chrono::milliseconds readTimeout_;
  const bool pipelining_;
  redisReader* reader_;

  std::atomic<bool> broken_{false};
  // Steady-clock nanoseconds of the last bytes received (or of the connect).
  std::atomic<int64_t> lastRead_;

  std::mutex mu_;  // guards the fields below
  Error failure_;
  std::string queued_;                  // commands not yet written
  size_t queuedCount_ = 0;              // how many commands queued_ holds
  size_t unanswered_ = 0;               // commands written whose replies are still due
  bool writing_ = false;                // a thread is in flush()
  std::string batch_;                   // the batch being written; only the flushing thread uses it
  std::shared_ptr<Group> openGroup_;    // callers of the queued commands
  std::shared_ptr<Group> flightGroup_;  // callers of the batch on the wire
  std::deque<Pending*> waiting_;        // callers of written, then of queued commands, in order

  std::mutex serial_;  // one command at a time when pipelining is off
  std::thread readerThread_;
};

}  // namespace morgenfeld::platform::valkey
