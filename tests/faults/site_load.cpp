/*
 * Prepares a load from a site's own current answers and checks afterwards that the load kept
 * getting them. StartLoad fetches the expected bodies, runs the load and moves it to the fault
 * phase; FinishLoad moves it on, stops it and then checks the process and the tallies. StartLoad
 * must come first, because it creates the load that FinishLoad uses.
 */
#include "tests/faults/site_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace morgenfeld::faults {

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStaticPaths[] = {"/css/output.css", "/favicon.png", "/js/htmx.min.js",
                                        "/robots.txt"};

// How much of the binary's log a failure shows.
constexpr size_t kLogTail = 4000;

// How long the load runs in each phase around the fault, at the least.
constexpr auto kPhaseTime = 1s;
constexpr int64_t kPhaseRequests = 100;

Target Fetch(const e2e::SiteStack& site, const std::string& path) {
  ts::HttpResponse response = site.Get(path);
  if (response.status != 200) {
    throw std::runtime_error("GET " + path + " answered " + std::to_string(response.status));
  }
  return {path, response.body};
}

std::string Tail(const std::string& text) {
  return text.size() <= kLogTail ? text : text.substr(text.size() - kLogTail);
}

}  // namespace

Load::Options WarmSiteLoad(const e2e::SiteStack& site) {
  Load::Options options;
  options.port = site.port();
  Target first = Fetch(site, kHomePath);
  Target cached = Fetch(site, kHomePath);
  // Later answers are compared with this body, so a page that varies by itself would be counted as
  // wrong.
  if (cached.body != first.body) {
    throw std::runtime_error("the home page changed between two requests");
  }
  options.home.push_back(cached);
  for (const char* path : kStaticPaths) options.statics.push_back(Fetch(site, path));
  return options;
}

void ExpectAllGood(const Load& load, Kind kind, int64_t least) {
  for (Phase phase : kPhases) {
    const Tally tally = load.Count(kind, phase);
    EXPECT_EQ(tally.bad(), 0) << Name(kind) << " " << Name(phase) << ": " << tally.Text();
    // Without a minimum, a phase that saw no requests would pass, as its bad count is 0 too.
    EXPECT_GE(tally.good(), least) << Name(kind) << " " << Name(phase) << ": " << tally.Text();
  }
}

// The zero time-out makes this a check of the moment, with -1 taken to mean that the process has
// not ended.
void ExpectStillRunning(e2e::SiteStack& site) {
  EXPECT_EQ(site.process().Wait(std::chrono::milliseconds(0)), -1)
      << "the binary ended; its log ends with:\n"
      << Tail(site.Log());
}

void SiteUnderLoad::StartLoad() {
  load = std::make_unique<Load>(WarmSiteLoad(site));
  std::this_thread::sleep_for(kPhaseTime);
  // The sleep sets the least duration and this wait the least number of requests, so a slow
  // machine gets up to 10 s more.
  ASSERT_TRUE(load->WaitForRequests(kPhaseRequests, 10s)) << load->Report("stalled");
  load->SetPhase(Phase::during);
}

void SiteUnderLoad::FinishLoad(const std::string& label, const std::string& notes) {
  load->SetPhase(Phase::after);
  std::this_thread::sleep_for(kPhaseTime);
  EXPECT_TRUE(load->WaitForRequests(kPhaseRequests, 10s));
  // Stopped before reporting, so that the printed counts and the checked ones are the same.
  load->Stop();
  std::cout << load->Report(label) << notes;
  ExpectStillRunning(site);
  ExpectAllGood(*load, Kind::statics);
  ExpectAllGood(*load, Kind::home);
}

}  // namespace morgenfeld::faults
