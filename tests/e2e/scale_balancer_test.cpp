// Three content-mode instances on one Redis and one Apache store behind a real nginx load
// balancer: the balancer's answers are the instances' own, an edit reaches every instance soon
// after the first one finds it, and an instance that crashes under load costs the clients (next
// to) nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_balancer.h"
#include "tests/support/site_stack.h"

namespace morgenfeld::e2e {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

// The pages the tests ask for, warm on every instance before the balancer sees them.
const std::vector<std::string> kTargets = {"/de/",       "/en/",         "/de/kueste",
                                           "/en/kueste", "/sitemap.xml", "/feed.xml"};

// A content site of three instances on the stack's Redis and store, `env` set for each; the
// ports of all three.
std::vector<int> ThreeInstances(std::unique_ptr<SiteStack>& site,
                                const std::map<std::string, std::string>& env) {
  SiteOptions options;
  options.env = {{"SITE_MODE", "content"}, {"LOG_LEVEL", "info"}};
  for (const auto& [k, v] : env) options.env[k] = v;
  site = std::make_unique<SiteStack>(options);
  return {site->port(), site->AddInstance(), site->AddInstance()};
}

// An answer as a client sees it, without the Date that differs from second to second and the
// headers that describe one hop's connection only; nginx puts the headers in an order of its own.
std::string Seen(const ts::HttpResponse& r) {
  std::vector<std::string> headers;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "date" && lower != "connection" && lower != "keep-alive") {
      headers.push_back(lower + ": " + value);
    }
  }
  std::sort(headers.begin(), headers.end());
  std::string seen = std::to_string(r.status) + "\n";
  for (const std::string& header : headers) seen += header + "\n";
  return seen + "\n" + r.body;
}

// The requests of the balancer's access log `log` from byte `from` on, by the instance that
// answered them and their status ("127.0.0.1:P 200").
std::map<std::string, int> AnsweredBy(const std::string& log, size_t from = 0) {
  static const std::regex line(
      R"re(^(\d+) \S+ \S+ upstream_status="[^"]*" upstream="(?:[^"]*, )?([^",]+)"$)re");
  std::map<std::string, int> counts;
  std::istringstream in(log.substr(std::min(from, log.size())));
  std::smatch m;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_match(text, m, line)) ++counts[m[2].str() + " " + m[1].str()];
  }
  return counts;
}

// The 200 answers of the instance on `port` among `counts` (AnsweredBy).
int OkFrom(const std::map<std::string, int>& counts, int port) {
  const auto found = counts.find("127.0.0.1:" + std::to_string(port) + " 200");
  return found == counts.end() ? 0 : found->second;
}

// Asks every instance for every page (and form) twice, so that the answers are kept.
void Warm(const std::vector<int>& ports, const std::vector<std::vector<std::string>>& forms) {
  for (int port : ports) {
    for (const std::string& target : kTargets) {
      for (const auto& form : forms) {
        for (int i = 0; i < 2; ++i) ASSERT_EQ(ts::Request(port, "GET", target, form).status, 200);
      }
    }
  }
}

TEST(ScaleBalancer, WarmPagesAnswerThroughTheBalancerAsFromEachInstance) {
  std::unique_ptr<SiteStack> site;
  const std::vector<int> ports = ThreeInstances(site, {{"WATCH_PERIOD", "1h"}});
  ts::NginxBalancer balancer(ports);
  const std::vector<std::vector<std::string>> forms = {
      {}, {"Accept-Encoding: br, gzip"}, {"Accept-Encoding: gzip"}, {"HX-Request: true"}};
  Warm(ports, forms);
  for (const std::string& target : kTargets) {
    for (const auto& form : forms) {
      SCOPED_TRACE(target + " " + (form.empty() ? "" : form.back()));
      const ts::HttpResponse direct = ts::Request(ports[0], "GET", target, form);
      for (int port : ports) ASSERT_EQ(Seen(ts::Request(port, "GET", target, form)), Seen(direct));
      // Round robin: as many requests as instances reach each of them once.
      for (size_t i = 0; i < ports.size(); ++i) {
        const ts::HttpResponse balanced = ts::Request(balancer.port(), "GET", target, form);
        EXPECT_EQ(Seen(balanced), Seen(direct));
        EXPECT_EQ(balanced.Header("ETag"), direct.Header("ETag"));
      }
    }
  }
  const std::map<std::string, int> answered = AnsweredBy(balancer.AccessLog());
  for (int port : ports) {
    EXPECT_GT(OkFrom(answered, port), 0) << "instance " << port << "; the access log:\n"
                                         << balancer.AccessLog();
  }
}

TEST(ScaleBalancer, AnEditReachesEveryInstanceWithinAWatchPeriodOfTheFirst) {
  constexpr auto kWatchPeriod = 1s;
  // The bound is one watch period and 100 ms; a loaded machine gets this much on top.
  constexpr auto kLoadTolerance = 400ms;
  std::unique_ptr<SiteStack> site;
  const std::vector<int> ports = ThreeInstances(site, {{"WATCH_PERIOD", "1s"}});
  std::string text = SampleFile("kueste/index.md");
  for (int edit = 1; edit <= 3; ++edit) {
    for (int port : ports) {
      for (int i = 0; i < 2; ++i) ASSERT_EQ(ts::Request(port, "GET", "/de/kueste", {}).status, 200);
    }
    const std::string word = "Springflut" + std::to_string(edit);
    text.replace(0, text.find('\n'), "# Küste " + word);
    site->webdav().Put("kueste/index.md", text);
    const auto written = Clock::now();
    std::map<int, Clock::duration> seen;
    while (seen.size() < ports.size() && Clock::now() - written < 5s) {
      for (int port : ports) {
        if (seen.count(port) == 0 &&
            ts::Request(port, "GET", "/de/kueste", {}).body.find(word) != std::string::npos) {
          seen[port] = Clock::now() - written;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(seen.size(), ports.size()) << "edit " << edit << " did not reach every instance";
    auto first = Clock::duration::max();
    auto last = Clock::duration::zero();
    std::string times;
    for (const auto& [port, after] : seen) {
      first = std::min(first, after);
      last = std::max(last, after);
      times +=
          " " + std::to_string(port) + ": " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
          " ms";
    }
    std::printf("edit %d seen after the write on%s\n", edit, times.c_str());
    // One watch period for a pass to find it, one more for the pass already under way.
    EXPECT_LT(first, 2 * kWatchPeriod + kLoadTolerance) << times;
    EXPECT_LT(last - first, kWatchPeriod + 100ms + kLoadTolerance) << times;
  }
}

// What the clients of the load saw.
struct Load {
  std::atomic<int> answers{0};
  std::atomic<int> errors{0};
};

// GETs of the pages through `port`, one keep-alive connection per thread (a new one after an
// error), until `end`.
void Request(int port, Clock::time_point end, Load& load) {
  auto connection = std::make_unique<ts::HttpConnection>(port);
  for (size_t i = 0; Clock::now() < end; ++i) {
    const std::string& target = kTargets[i % kTargets.size()];
    const bool sent = connection->Send("GET " + target +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Accept-Encoding: br, gzip\r\n\r\n");
    const ts::HttpResponse answer = sent ? connection->Read(false, 5000ms) : ts::HttpResponse{};
    if (answer.status == 200) {
      ++load.answers;
      continue;
    }
    ++load.errors;
    std::fprintf(stderr, "%s answered %d\n", target.c_str(), answer.status);
    connection = std::make_unique<ts::HttpConnection>(port);
  }
}

TEST(ScaleBalancer, AnInstanceKilledUnderLoadCostsTheClientsNothing) {
  constexpr int kClients = 4;
  // At most the requests in flight on the killed instance; nginx tries a GET on the next one.
  constexpr int kErrorBound = kClients;
  std::unique_ptr<SiteStack> site;
  const std::vector<int> ports = ThreeInstances(site, {{"WATCH_PERIOD", "1h"}});
  ts::NginxBalancer balancer(ports);
  Warm(ports, {{"Accept-Encoding: br, gzip"}});
  const int killed = ports[2];

  Load load;
  const auto end = Clock::now() + 4s;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] { Request(balancer.port(), end, load); });
  }
  std::this_thread::sleep_for(1500ms);
  const int before = load.answers.load();
  site->KillInstance(killed);
  ASSERT_EQ(site->InstancePid(killed), -1);
  // A request the instance answered just before it ended may still be on its way to the log.
  std::this_thread::sleep_for(100ms);
  const size_t killedAt = balancer.AccessLog().size();
  for (std::thread& client : clients) client.join();

  std::printf("%d answers (%d before the kill), %d client errors\n", load.answers.load(), before,
              load.errors.load());
  EXPECT_LE(load.errors.load(), kErrorBound);
  EXPECT_GT(load.answers.load() - before, 100) << "the load went on after the kill";
  const std::string log = balancer.AccessLog();
  EXPECT_GT(OkFrom(AnsweredBy(log.substr(0, killedAt)), killed), 0) << "it served before the kill";
  const std::map<std::string, int> after = AnsweredBy(log, killedAt);
  int served = 0;
  for (const auto& [who, count] : after) {
    std::printf("after the kill: %s %d\n", who.c_str(), count);
    served += count;
  }
  for (int port : {ports[0], ports[1]}) EXPECT_GT(OkFrom(after, port), 0) << "instance " << port;
  // Everything after the kill came from the other two, as 200.
  EXPECT_EQ(served, OkFrom(after, ports[0]) + OkFrom(after, ports[1])) << balancer.ErrorLog();
}

}  // namespace
}  // namespace morgenfeld::e2e
