// The load of the fault tests on a whole site: the warm home page and the built-in static files,
// and the checks on what the load saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/faults/load.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::faults {

// The home page the load asks for.
inline constexpr const char* kHomePath = "/de/";

// Warms the cache with the home page (asked twice, so that the second answer comes from the
// cache) and builds the load's targets on the site's port: the home page and the static routes,
// each with the body the binary gives for it now. Throws std::runtime_error when one of them
// does not answer 200, or the home page answers differently the second time.
Load::Options WarmSiteLoad(const e2e::SiteStack& site);

// Every request of `kind` in every phase ended with status 200 and the expected body, and every
// phase saw at least `least` requests of that kind (gtest expectations).
void ExpectAllGood(const Load& load, Kind kind, int64_t least = 20);

// The binary has not ended (gtest expectation, with the end of its log when it has).
void ExpectStillRunning(e2e::SiteStack& site);

// A whole site with the full load on it: the fault of a test happens between StartLoad and
// FinishLoad.
class SiteUnderLoad : public ::testing::Test {
 protected:
  // Warms the site, starts the load and lets it run in phase `before` for a second and at least
  // 100 requests of each kind; then sets phase `during`.
  void StartLoad();
  // Sets phase `after` and lets the load run for a second and at least 100 requests of each kind;
  // stops it, prints its counts under `label` followed by `notes`, and checks that the binary
  // still runs and that every request of the load, in every phase, was answered well.
  void FinishLoad(const std::string& label, const std::string& notes = "");

  e2e::SiteStack site;
  std::unique_ptr<Load> load;
};

}  // namespace morgenfeld::faults
