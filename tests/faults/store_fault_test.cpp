// The whole site under load while its store, a real Apache WebDAV server, is stopped and started
// again on the same port, or frozen with SIGSTOP and let go: the binary keeps running, the static
// files and the warm (cached) home page keep answering, and once the store is back the pages
// that need it answer again; a failure seen while it was gone is not kept.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/load.h"
#include "tests/faults/site_load.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::faults {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the store stays away: long enough for many requests of the load, well below the
// binary's 10 s deadline for one store call.
constexpr auto kOutage = 3s;

// The English pages are not warmed (the load asks for the German home page), so each of them
// needs the store; each case takes its own.
std::string UncachedPage(size_t index) { return "/en/" + e2e::SamplePages().at(index); }

// The English home page: its status and how many of the sample pages it lists.
struct Listing {
  int status = 0;
  size_t pages = 0;
  std::string Text() const {
    return std::to_string(status) + " listing " + std::to_string(pages) + " of " +
           std::to_string(e2e::SamplePages().size());
  }
};

Listing EnglishHome(const e2e::SiteStack& site) {
  ts::HttpResponse home = site.Get("/en/");
  Listing listing{home.status, 0};
  for (const std::string& page : e2e::SamplePages()) {
    if (home.body.find("href=\"/" + page + "\" preload=\"mouseover\"") != std::string::npos) {
      ++listing.pages;
    }
  }
  return listing;
}

// Asks for `target` until it answers 200 or `limit` passes; returns how long that took, or
// nothing when it never did (`last` is the last status seen).
std::optional<std::chrono::milliseconds> TimeToAnswer(const e2e::SiteStack& site,
                                                      const std::string& target, int& last,
                                                      std::chrono::milliseconds limit = 10s) {
  const auto start = Clock::now();
  const bool answered = ts::Eventually(
      [&] {
        last = site.Get(target).status;
        return last == 200;
      },
      limit);
  if (!answered) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string Shown(const std::optional<std::chrono::milliseconds>& took) {
  return took ? std::to_string(took->count()) + " ms" : "never";
}

using StoreFault = SiteUnderLoad;

TEST_F(StoreFault, ApacheStoppedAndRestartedUnderLoad) {
  const std::string missed = UncachedPage(0);
  const std::string fresh = UncachedPage(1);
  StartLoad();

  site.webdav().Stop();
  // A store that refuses connections fails a page that needs it at once; the home page leaves
  // out the pages it cannot read.
  const auto asked = Clock::now();
  const int whileGone = site.Get(missed).status;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  const Listing homeWhileGone = EnglishHome(site);
  std::this_thread::sleep_for(kOutage);
  site.webdav().Start();

  int missedLast = 0, freshLast = 0;
  const auto missedBack = TimeToAnswer(site, missed, missedLast);
  const auto freshBack = TimeToAnswer(site, fresh, freshLast);
  const Listing homeAfter = EnglishHome(site);
  FinishLoad("apache stopped and restarted",
             "while stopped: " + missed + " " + std::to_string(whileGone) + " in " +
                 std::to_string(took.count()) + " ms, /en/ " + homeWhileGone.Text() +
                 "\nafter restart: " + missed + " 200 after " + Shown(missedBack) + ", " + fresh +
                 " 200 after " + Shown(freshBack) + ", /en/ " + homeAfter.Text() + "\n");

  EXPECT_EQ(whileGone, 500);
  EXPECT_LT(took, 5s) << "a refused store call should fail at once";
  EXPECT_NE(homeWhileGone.status, 0) << "/en/ gave no answer while the store was stopped";
  EXPECT_TRUE(missedBack) << missed << " last answered " << missedLast;
  EXPECT_TRUE(freshBack) << fresh << " last answered " << freshLast;
  EXPECT_EQ(homeAfter.status, 200);
  EXPECT_EQ(homeAfter.pages, e2e::SamplePages().size()) << "/en/ after the restart";
}

TEST_F(StoreFault, ApacheFrozenAndThawedUnderLoad) {
  const std::string waiting = UncachedPage(2);
  const std::string fresh = UncachedPage(3);
  StartLoad();

  site.webdav().Freeze();
  // Sent while the store is frozen: they wait for it and are answered once it goes on.
  std::vector<std::unique_ptr<ts::HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<ts::HttpConnection>(site.port()));
    EXPECT_TRUE(held.back()->Send("GET " + waiting + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::this_thread::sleep_for(kOutage);
  site.webdav().Thaw();

  std::string heldStatuses;
  int heldGood = 0;
  for (auto& connection : held) {
    const int status = connection->Read(false, 10s).status;
    heldStatuses += " " + std::to_string(status);
    if (status == 200) ++heldGood;
  }
  int freshLast = 0;
  const auto freshBack = TimeToAnswer(site, fresh, freshLast);
  const Listing homeAfter = EnglishHome(site);
  FinishLoad("apache frozen and thawed",
             "sent while frozen, " + waiting + " answered:" + heldStatuses + "\nafter thaw: " +
                 fresh + " 200 after " + Shown(freshBack) + ", /en/ " + homeAfter.Text() + "\n");

  EXPECT_EQ(heldGood, static_cast<int>(held.size())) << "answers:" << heldStatuses;
  EXPECT_TRUE(freshBack) << fresh << " last answered " << freshLast;
  EXPECT_EQ(homeAfter.status, 200);
  EXPECT_EQ(homeAfter.pages, e2e::SamplePages().size()) << "/en/ after the thaw";
}

}  // namespace
}  // namespace morgenfeld::faults
