// The whole site under a light load while 1,000 slow-loris clients each send one header byte a
// second: a normal client's latency stays about what it was without them, the load keeps being
// served, the server cuts the slow clients off at its read time-out (10 s from accepting them)
// and answers as before once they are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/load.h"
#include "tests/faults/open_files.h"
#include "tests/faults/site_load.h"
#include "tests/faults/slow_clients.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::faults {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 1000;
// The binary's descriptors besides the slow clients' vary by a few while the load and the
// measuring client connect and close.
constexpr int kDescriptorNoise = 10;
// Room for the slow clients, the load, the cache and store connections of both processes.
constexpr long kOpenFiles = 4096;
constexpr int kSamples = 200;
// The loaded median may be twice the unloaded one, which is taken to be at least this much so
// that sub-millisecond noise of a busy machine cannot fail the check.
constexpr microseconds kLatencyFloor = 2ms;
// The binary's read time-out, which counts from the moment it accepted a connection.
constexpr auto kReadTimeout = 10s;

struct Latency {
  microseconds median{0};
  int failed = 0;  // requests that did not answer 200
};

// `kSamples` sequential requests for the warm home page, each on a fresh connection as a new
// visitor's would be, so that also the accepting of connections is measured.
Latency Measure(const e2e::SiteStack& site) {
  std::vector<microseconds> took;
  Latency latency;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = Clock::now();
    const int status = site.Get(kHomePath).status;
    took.push_back(std::chrono::duration_cast<microseconds>(Clock::now() - start));
    if (status != 200) ++latency.failed;
  }
  std::nth_element(took.begin(), took.begin() + kSamples / 2, took.end());
  latency.median = took[kSamples / 2];
  return latency;
}

std::string Ms(microseconds value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value.count() / 1000.0 << " ms";
  return text.str();
}

TEST(SlowLoris, ThousandSlowClientsLeaveANormalClientsLatency) {
  // Set before anything starts, so that this process and the binary, which inherits it, can
  // both hold the slow clients' connections.
  const long limit = RaiseOpenFileLimit(kOpenFiles);
  ASSERT_GE(limit, kOpenFiles) << "cannot raise the open-file limit for 1,000 connections";
  e2e::SiteStack site;
  const pid_t binary = site.process().pid();
  ASSERT_GE(OpenFileLimitOf(binary), kOpenFiles);

  Load::Options options = WarmSiteLoad(site);
  // A steady background load, not one that saturates the server and drowns the measurement.
  options.homeClients = 2;
  options.staticClients = 2;
  options.pause = 2ms;
  Load load(options);
  ASSERT_TRUE(load.WaitForRequests(50, 10s));

  // A busy machine can spoil one measurement; a second round starts afresh with new slow
  // clients. The slow clients of the last round stay until the server cuts them off.
  std::unique_ptr<SlowClients> slow;
  Latency unloaded, loaded;
  microseconds allowed{0};
  int accepted = 0;
  for (int round = 1; round <= 2; ++round) {
    load.SetPhase(Phase::before);
    unloaded = Measure(site);
    const int held = OpenFileCount(binary);
    slow = std::make_unique<SlowClients>(site.port(), kSlowClients);
    load.SetPhase(Phase::during);
    // Measured once the binary holds the slow connections, not while they queue to be accepted.
    ts::Eventually([&] { return OpenFileCount(binary) - held >= kSlowClients - kDescriptorNoise; },
                   5s);
    accepted = OpenFileCount(binary) - held;
    loaded = Measure(site);
    allowed = 2 * std::max(unloaded.median, kLatencyFloor);
    std::cout << "round " << round << ": median without slow clients " << Ms(unloaded.median)
              << ", with " << slow->count() << " (binary holds " << accepted
              << " more descriptors) " << Ms(loaded.median) << ", allowed " << Ms(allowed) << "\n";
    if (loaded.median <= allowed) break;
    if (round < 2) slow.reset();
  }

  // The server cuts them off at its read time-out; none of them sooner.
  const bool allCut = slow->WaitAllClosed(kReadTimeout + 10s);
  load.SetPhase(Phase::after);
  const Latency afterwards = Measure(site);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(load.WaitForRequests(50, 10s));
  load.Stop();

  const auto first = slow->firstClosed();
  const auto last = slow->lastClosed();
  std::cout << load.Report("1000 slow clients") << "slow clients cut: " << slow->closed() << " of "
            << slow->count() << ", first after "
            << (first ? std::to_string(first->count()) + " ms" : "never") << ", last after "
            << (last ? std::to_string(last->count()) + " ms" : "never")
            << "; median once they are gone " << Ms(afterwards.median) << "\n";

  ExpectStillRunning(site);
  EXPECT_GE(accepted, kSlowClients - kDescriptorNoise)
      << "the binary did not take the slow connections";
  EXPECT_EQ(unloaded.failed, 0);
  EXPECT_EQ(loaded.failed, 0);
  EXPECT_LE(loaded.median, allowed);
  EXPECT_TRUE(allCut) << slow->closed() << " of " << slow->count() << " cut off";
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, kReadTimeout - 1s) << "slow clients were cut before the read time-out";
  EXPECT_EQ(afterwards.failed, 0);
  ExpectAllGood(load, Kind::statics);
  ExpectAllGood(load, Kind::home);
}

}  // namespace
}  // namespace morgenfeld::faults
