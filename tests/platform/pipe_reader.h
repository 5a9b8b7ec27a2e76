// The read end of a pipe in the log's tests, read to its end on a thread of its own: a reader
// that takes lines, as slowly as the test asks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace morgenfeld::platform::log {

class PipeReader {
 public:
  // Reads `fd` until every write end is closed, pausing `pause` after each read; closes it.
  explicit PipeReader(int fd, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : thread_([this, fd, pause] {
          char buf[4096];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            text_.append(buf, static_cast<size_t>(n));
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
          close(fd);
        }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // All that was read, once the pipe has ended.
  std::string Finish() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

}  // namespace morgenfeld::platform::log
