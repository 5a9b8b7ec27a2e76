// A load of client threads on keep-alive connections to the binary, for fault tests: each client
// requests its targets in turn until the load stops, and every answer is tallied by route kind and
// by the phase of the fault (before / during / after) that was set when the request went out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morgenfeld::faults {

enum class Phase { before, during, after };
enum class Kind { home, statics };

constexpr std::array<Phase, 3> kPhases = {Phase::before, Phase::during, Phase::after};
constexpr std::array<Kind, 2> kKinds = {Kind::home, Kind::statics};

// "before", "during", "after"; "home", "static".
const char* Name(Phase phase);
const char* Name(Kind kind);

// A path and the body its answer must have.
struct Target {
  std::string path;
  std::string body;
};

// What the answers of one route kind in one phase were.
struct Tally {
  std::map<int, int64_t> statuses;  // status code -> answers
  int64_t wrongBody = 0;            // of the 200 answers, those whose body was not the expected one
  int64_t errors = 0;  // no answer: refused, closed or timed out before a whole response

  int64_t answers() const;
  // Answers with status 200 and the expected body.
  int64_t good() const;
  // Requests that did not end with status 200 and the expected body.
  int64_t bad() const { return answers() + errors - good(); }
  void Add(const Tally& other);
  // "200=1234 500=2 wrong-body=0 err=0"; 200, wrong-body and err always show.
  std::string Text() const;
};

class Load {
 public:
  struct Options {
    int port = 0;
    std::vector<Target> home;
    std::vector<Target> statics;
    int homeClients = 4;
    int staticClients = 4;
    // How long each client waits between two requests; zero runs them back to back.
    std::chrono::milliseconds pause{0};
    // How long one response may take before it counts as an error and the connection is dropped.
    std::chrono::milliseconds readLimit{5000};
  };

  // Starts the clients in phase `before`. A request that gets no whole response (the connection
  // is refused or closed, or the response takes longer than `readLimit`) counts as an error, and
  // its client connects again. Throws std::invalid_argument when a target list is empty.
  explicit Load(Options options);
  // Stops the clients and waits for them.
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Requests sent from now on count for `phase`. Any thread.
  void SetPhase(Phase phase);
  // Waits until each route kind has at least `least` requests counted for the current phase;
  // false after `limit`. Any thread.
  bool WaitForRequests(int64_t least, std::chrono::milliseconds limit) const;
  // Stops the clients and waits for them; the tallies stay. Called by the destructor too.
  void Stop();

  // The tally of one route kind in one phase so far. Any thread.
  Tally Count(Kind kind, Phase phase) const;
  // One line per phase: "LABEL before: home 200=1234 ... err=0; static 200=5678 ... err=0".
  std::string Report(const std::string& label) const;

 private:
  // One client's tallies, one per phase; guarded by its own mutex, which only its client and
  // readers of the counts take.
  struct Client {
    Kind kind;
    const std::vector<Target>* targets;
    size_t start;  // where in the targets the client begins
    std::mutex mutex;
    std::array<Tally, kPhases.size()> tallies;
    std::thread thread;
  };

  void Run(Client& client);

  Options options_;
  std::atomic<int> phase_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace morgenfeld::faults
