// Whole lines to one file descriptor, without ever making the threads that write them wait for
// its reader: a log that nobody reads must not stop the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morgenfeld::platform::log {

class LineWriter {
 public:
  struct Options {
    // The most bytes that wait in the queue; lines beyond it are dropped.
    size_t capacity = size_t{1} << 20;
    // The text (whole lines, or empty) written right after the kept lines once the descriptor
    // takes lines again, given how many lines were dropped or refused since it last did. Called
    // on the writer thread.
    std::function<std::string(uint64_t dropped)> droppedLine;
  };

  // Writes to `fd`, which stays the caller's (it is not closed). The writer thread starts with
  // the first line that has to wait.
  LineWriter(int fd, Options options);
  // Writes what is queued and ends the writer thread: waits as long as the descriptor takes
  // none of it (tests end their readers first).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `lines` (whole lines, each ending in a line feed) at once where that need not wait for
  // a reader (a regular file, a device that is no terminal, a socket with room for them) and
  // nothing is queued ahead of them; otherwise queues them for the writer thread, which writes
  // them in as few write(2) calls as keep each line whole. Once the queue is full, lines are
  // dropped and counted until the writer takes it. Write errors (a closed pipe, a full disk) drop
  // the lines they hit; none ends or blocks the caller. Safe from many threads; each thread's lines
  // stay whole and in order.
  void Put(std::string_view lines);

  // Waits until every line queued so far has been written, dropped or refused, for at most
  // `limit`; false when the limit passed first (the descriptor takes no lines). Safe from many
  // threads.
  bool Drain(std::chrono::milliseconds limit);

 private:
  // Writes `lines` without waiting, where the descriptor allows it and the writer thread is not
  // writing; leaves in `lines` what was not written; false when something is left.
  bool PutNow(std::string_view& lines);
  void Queue(std::string_view lines);
  void Start();
  void Run();
  // Writes what the writer took from the queue, then the count of the lines `lost` before it
  // (and clears it); adds to it what the descriptor refused.
  void WriteBatch(std::string_view batch, uint64_t& lost);

  const int fd_;
  const Options options_;
  // Whether lines are queued or being written: a new line must then queue behind them.
  std::atomic<bool> queued_{false};
  // Held shared by the writes of PutNow (tried, never waited for), alone by the writer thread.
  std::shared_mutex gate_;
  std::mutex mu_;
  std::condition_variable ready_;    // lines were queued, or the writer is to end
  std::condition_variable drained_;  // the writer has written all that was queued
  std::string pending_;              // guarded by mu_
  uint64_t dropped_ = 0;             // guarded: lines dropped since the writer took the queue
  bool dropping_ = false;            // guarded: drop every line until the writer takes the queue
  bool stop_ = false;                // guarded
  std::thread thread_;               // started under mu_
};

}  // namespace morgenfeld::platform::log
