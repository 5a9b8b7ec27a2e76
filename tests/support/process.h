// Child processes for tests: real servers and the built binary, started with their own
// environment, their output captured in files, and stopped by pid (also when a test fails).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morgenfeld::testsupport {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program path
    // Variables set on top of this process's environment; `unset` names ones to remove.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string stdoutPath;  // empty: /dev/null
    std::string stderrPath;  // empty: /dev/null
    std::string workDir;     // empty: the current folder
  };

  Process() = default;
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit Process(const Options& options);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `signal` to the process and waits for it (SIGKILL after `grace`); returns the status
  // from waitpid.
  int Stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Waits up to `limit` for the process to end by itself; returns its exit code, or -1 on time-out
  // (the process keeps running) and 128+N when a signal N ended it.
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests on one machine).
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port; false after `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit);
// A fresh temporary folder with mode 0755 (so that servers running as www-data can enter it).
std::string TempDir(const std::string& prefix);
// Removes a folder tree (best effort).
void RemoveTree(const std::string& path);
// The whole content of a file, or empty text.
std::string ReadFile(const std::string& path);
// Writes a file, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& content);
// The number of threads of process `pid` (Threads: of /proc/PID/status); -1 when unreadable.
int ThreadCount(pid_t pid);
// Waits until `predicate` holds, checking every 20 ms; false after `limit`.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

}  // namespace morgenfeld::testsupport
