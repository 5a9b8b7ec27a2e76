/*
 * Reads and raises open-file limits with getrlimit and setrlimit for the calling process, and
 * looks up the limit and descriptor count of a given process in /proc. The functions keep no
 * state.
 */
#include "tests/faults/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace morgenfeld::faults {

namespace {

// Unlimited and oversized values become the largest long, so comparing the result with a wanted
// minimum still works.
long AsLong(rlim_t value) {
  if (value == RLIM_INFINITY || value > static_cast<rlim_t>(std::numeric_limits<long>::max())) {
    return std::numeric_limits<long>::max();
  }
  return static_cast<long>(value);
}

}  // namespace

long RaiseOpenFileLimit(long least) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t want = static_cast<rlim_t>(least);
  if (limit.rlim_cur >= want) return AsLong(limit.rlim_cur);
  if (limit.rlim_max < want) {
    rlimit raised{want, want};
    // Only a privileged process may raise the hard limit; otherwise the soft one goes as far as
    // the hard one allows.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return AsLong(want);
  }
  // With 4096 wanted and a hard limit of 1024 that cannot be raised, the soft limit becomes 1024.
  limit.rlim_cur = std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back so that the result is the limit in force, whether or not the call above succeeded.
  getrlimit(RLIMIT_NOFILE, &limit);
  return AsLong(limit.rlim_cur);
}

long OpenFileLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // sizeof counts the terminating null, hence the minus one; the first field after the label is
    // the soft limit.
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::numeric_limits<long>::max();
    try {
      return std::stol(soft);
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

int OpenFileCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  int count = 0;
  for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) ++count;
  // An error while opening or reading the directory discards the partial count.
  return ec ? -1 : count;
}

}  // namespace morgenfeld::faults
