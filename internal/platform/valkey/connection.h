// The connection of one event loop to the server, and what the connections of one client share.
// Used by Client; not part of the package's interface.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/dial.h"
#include "internal/platform/valkey/health.h"
#include "internal/platform/valkey/valkey.h"

struct redisReader;

namespace morgenfeld::platform::valkey {

class LoopConnection;

// What the connections of one client share. Each loop's connection holds it, so it lives as long
// as the client or any loop that used it, whichever ends last. Thread-safe.
class ClientState {
 public:
  explicit ClientState(Options options);

  const Options options;
  // The key of the client's connection among a loop's values.
  const uint64_t key;
  Health health;

  // Connections announce themselves while they live, so that Close can reach them.
  void Add(LoopConnection* conn, task::Loop& loop);
  void Remove(LoopConnection* conn);
  // Closes every connection on its own loop (posted; a loop that is gone first never runs it).
  void CloseAll();

 private:
  std::mutex mu_;
  std::vector<std::pair<LoopConnection*, task::Loop*>> conns_;
};

// One loop's connection. Commands issued during one turn of the loop leave in one write; replies
// are handed to their callers in order. Every reply is due replyTimeout after the write of its
// command: one that misses it fails, with all others waiting on the connection, and the client
// bypasses the server for a while. A connection that broke is dialled again by a later call.
// All members are for the loop's own thread.
class LoopConnection {
 public:
  LoopConnection(std::shared_ptr<ClientState> state, task::Loop& loop);
  // Leaves callers alone: when a loop ends, its tasks are gone first.
  ~LoopConnection();
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // Sends one command and waits for its reply, in a task of this loop. Fails at once while the
  // client bypasses the server, while dials pause after a refused one, and after Close.
  Reply Do(std::span<const std::string_view> words);
  // The same, with ASKING sent right before the command and nothing of another caller between
  // them (a cluster's one-time redirection); the error of ASKING when it fails.
  Reply DoAsking(std::span<const std::string_view> words);
  // Dials now unless connected, in a task of this loop; the dial's error.
  Error Open();
  // Fails what waits and refuses all later calls.
  void Close();
  // The address the connection was dialled as; empty before its first dial.
  const std::string& peer() const { return peer_; }

 private:
  enum class State { down, dialling, up, closed };
  struct FreeReader {
    void operator()(redisReader* reader) const;
  };
  struct Waiter {
    task::Event* done;
    Reply* reply;
    std::chrono::steady_clock::time_point deadline;  // set by the write that carries the command
  };

  // Empty when a command may be queued now (dialling first if the connection is down);
  // otherwise why not: the server is bypassed, dials pause, or the connection is closed.
  Error usable();
  void queue(std::span<const std::string_view> words, task::Event& done, Reply& reply);
  Error dial();
  void adopt(Dialled dialled);
  void startCheck();
  void scheduleFlush();
  void write();
  void armRead();
  void onReadable(uint64_t generation, const boost::system::error_code& ec);
  void readAvailable();
  // Feeds received bytes to the reply reader and hands over the replies that are complete.
  Error take(const char* data, size_t size);
  void armTimer();
  void onTimer(uint64_t generation, const boost::system::error_code& ec);
  // Closes the socket and fails every caller that waits.
  void drop(const Error& err);

  std::shared_ptr<ClientState> state_;
  task::Loop& loop_;
  boost::asio::ip::tcp::socket socket_;
  // Runs out at the deadline of the oldest written command, or later: it is moved on lazily.
  boost::asio::steady_timer timer_;
  std::string peer_;
  std::unique_ptr<redisReader, FreeReader> reader_;
  State st_ = State::down;
  // Counts the sockets dropped; a handler of an earlier socket finds it changed and does nothing.
  uint64_t generation_ = 0;
  std::string out_;             // commands not yet written
  std::string wire_;            // the write under way
  std::deque<Waiter> waiting_;  // written, then queued, in order
  size_t unwritten_ = 0;        // the queued ones at the end of waiting_
  bool flushPosted_ = false;
  bool writing_ = false;
  bool timerArmed_ = false;
  std::vector<char> buf_;
};

// The connection of the calling task's loop to the server of `state`, made on the loop's first
// call. In a task only.
LoopConnection& ConnectionOf(const std::shared_ptr<ClientState>& state);

}  // namespace morgenfeld::platform::valkey
