// The read end of a pipe that a test hands to a writer (the log, the binary's standard error),
// read to its end on a thread of its own: a reader that takes what comes, as slowly as the test
// asks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace morgenfeld::testsupport {

class PipeReader {
 public:
  // Reads `fd` until every write end is closed, pausing `pause` after each read; closes it.
  explicit PipeReader(int fd, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : thread_([this, fd, pause] {
          char buf[4096];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            {
              std::lock_guard lock(mu_);
              text_.append(buf, static_cast<size_t>(n));
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
          close(fd);
        }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // What was read so far.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // All that was read, once the pipe has ended.
  std::string Finish() {
    thread_.join();
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace morgenfeld::testsupport
