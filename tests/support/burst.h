// Many requests to the binary at once, for the tests of its image resizes: each on a connection of
// its own, all connected first and then sent together, every answer awaited up to a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

namespace morgenfeld::e2e {

// GET of each target at once on port `port` of 127.0.0.1 with `headers`; the answers in the
// order of the targets, status 0 for a request that got no whole answer within `limit`.
std::vector<testsupport::HttpResponse> Burst(int port, const std::vector<std::string>& targets,
                                             const std::vector<std::string>& headers,
                                             std::chrono::milliseconds limit);

// How many answers had each status (0: none came).
std::map<int, int> Statuses(const std::vector<testsupport::HttpResponse>& answers);

// The resident set size of process `pid` in KiB (VmRSS of /proc/PID/status); -1 when unreadable.
int64_t ResidentKiB(pid_t pid);

// "/de/images/UID" of the store path `path`.
std::string ImageAddress(const std::string& path);

}  // namespace morgenfeld::e2e
