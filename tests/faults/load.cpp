/*
 * Runs client threads that send requests in a loop and counts what comes back. The constructor
 * sets up every client before it starts the threads; each thread stays in Run, where the phase
 * read before a request picks the tally its outcome goes into. Clients share the options, which
 * stay unchanged while they run, and the atomic phase and stop flags, while tallies are kept per
 * client behind a mutex. Count adds them up on demand, and both WaitForRequests and Report build
 * on it. Counts are final only once Stop has returned.
 */
#include "tests/faults/load.h"

#include <strings.h>

#include <stdexcept>
#include <utility>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morgenfeld::faults {

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// How long a client waits before it connects again after a refused connection, so that a server
// that is down is not hammered by a busy loop.
constexpr auto kReconnectPause = 10ms;

size_t Index(Phase phase) { return static_cast<size_t>(phase); }

std::string RequestText(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void Record(Tally& tally, const ts::HttpResponse& response, const std::string& expected) {
  if (response.status == 0) {
    ++tally.errors;
    return;
  }
  ++tally.statuses[response.status];
  // A wrong body stays in the 200 count too, which is why good() subtracts it: ten 200 answers
  // with one wrong body give good 9 and bad 10 + 0 - 9 = 1.
  if (response.status == 200 && response.body != expected) ++tally.wrongBody;
}

// Status 0 also ends the connection, since a late response left on it could be taken for the
// answer to the next request.
bool Closes(const ts::HttpResponse& response) {
  return response.status == 0 || strcasecmp(response.Header("Connection").c_str(), "close") == 0;
}

}  // namespace

const char* Name(Phase phase) {
  switch (phase) {
    case Phase::before:
      return "before";
    case Phase::during:
      return "during";
    case Phase::after:
      return "after";
  }
  return "?";
}

const char* Name(Kind kind) { return kind == Kind::home ? "home" : "static"; }

int64_t Tally::answers() const {
  int64_t n = 0;
  for (const auto& [status, count] : statuses) n += count;
  return n;
}

int64_t Tally::good() const {
  auto ok = statuses.find(200);
  return (ok == statuses.end() ? 0 : ok->second) - wrongBody;
}

void Tally::Add(const Tally& other) {
  for (const auto& [status, count] : other.statuses) statuses[status] += count;
  wrongBody += other.wrongBody;
  errors += other.errors;
}

std::string Tally::Text() const {
  std::string text = "200=" + std::to_string(statuses.count(200) ? statuses.at(200) : 0);
  for (const auto& [status, count] : statuses) {
    if (status != 200) text += " " + std::to_string(status) + "=" + std::to_string(count);
  }
  return text + " wrong-body=" + std::to_string(wrongBody) + " err=" + std::to_string(errors);
}

Load::Load(Options options) : options_(std::move(options)) {
  // Run takes its index modulo the size of the list, so neither list may be empty.
  if (options_.home.empty() || options_.statics.empty()) {
    throw std::invalid_argument("load: no targets");
  }
  auto add = [this](Kind kind, const std::vector<Target>& targets, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>();
      client->kind = kind;
      // Points into options_, which must not change while the clients run.
      client->targets = &targets;
      // The index runs on across both kinds: after 4 home clients the static ones start at 4 to 7,
      // which with 4 targets wraps to 0 to 3.
      client->start = clients_.size();
      clients_.push_back(std::move(client));
    }
  };
  add(Kind::home, options_.home, options_.homeClients);
  add(Kind::statics, options_.statics, options_.staticClients);
  for (auto& client : clients_) {
    client->thread = std::thread([this, c = client.get()] { Run(*c); });
  }
}

// The threads use this object's members, so they must be joined before those are destroyed.
Load::~Load() { Stop(); }

void Load::SetPhase(Phase phase) { phase_ = static_cast<int>(phase); }

void Load::Stop() {
  stop_ = true;
  for (auto& client : clients_) {
    // A thread already joined is skipped, so the destructor may follow an explicit Stop.
    if (client->thread.joinable()) client->thread.join();
  }
}

// Each client starts at its own place in the target list, so that all targets are busy at once.
void Load::Run(Client& client) {
  const std::vector<Target>& targets = *client.targets;
  size_t next = client.start;
  std::unique_ptr<ts::HttpConnection> connection;
  while (!stop_) {
    const Target& target = targets[next++ % targets.size()];
    // Read once before sending, so a request that is under way when the phase changes still counts
    // for the phase it began in.
    const size_t phase = static_cast<size_t>(phase_.load());
    ts::HttpResponse response;
    try {
      if (!connection) connection = std::make_unique<ts::HttpConnection>(options_.port);
      if (connection->Send(RequestText(target.path))) {
        response = connection->Read(false, options_.readLimit);
      }
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(kReconnectPause);
    }
    {
      // Held for the tally alone and not during the request, so Count never waits for a slow
      // response.
      std::lock_guard lock(client.mutex);
      Record(client.tallies[phase], response, target.body);
    }
    if (Closes(response)) connection.reset();
    if (options_.pause.count() > 0) std::this_thread::sleep_for(options_.pause);
  }
}

Tally Load::Count(Kind kind, Phase phase) const {
  Tally sum;
  for (const auto& client : clients_) {
    if (client->kind != kind) continue;
    std::lock_guard lock(client->mutex);
    sum.Add(client->tallies[Index(phase)]);
  }
  return sum;
}

bool Load::WaitForRequests(int64_t least, std::chrono::milliseconds limit) const {
  // Fixed at the call; a later SetPhase does not change which phase is waited for.
  const Phase phase = static_cast<Phase>(phase_.load());
  return ts::Eventually(
      [&] {
        for (Kind kind : kKinds) {
          Tally t = Count(kind, phase);
          // Errors count as well, so a failing load still ends the wait.
          if (t.answers() + t.errors < least) return false;
        }
        return true;
      },
      limit);
}

std::string Load::Report(const std::string& label) const {
  std::string report;
  for (Phase phase : kPhases) {
    report += label + " " + Name(phase) + ":";
    const char* separator = " ";
    for (Kind kind : kKinds) {
      report += separator + std::string(Name(kind)) + " " + Count(kind, phase).Text();
      separator = "; ";
    }
    report += "\n";
  }
  return report;
}

}  // namespace morgenfeld::faults
