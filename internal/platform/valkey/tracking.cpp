#include "internal/platform/valkey/tracking.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/valkey/dial.h"
#include "internal/platform/valkey/reader.h"

namespace morgenfeld::platform::valkey {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kChannel = "__redis__:invalidate";
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kLastBackoff{1000};

using context = std::unique_ptr<redisContext, void (*)(redisContext*)>;
using reply = std::unique_ptr<redisReply, void (*)(void*)>;

timeval timevalOf(milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A connection to the first address of `options` that accepts one, its replies read by the
// bounded reader and every blocking call limited to the reply deadline; null when none accepts.
context dial(const Options& options) {
  for (const std::string& address : options.addresses) {
    auto [hp, err] = SplitAddress(address);
    int port = 0;
    auto [end, portErr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
    if (err || portErr != std::errc() || end != hp.port.data() + hp.port.size()) continue;
    context c(redisConnectWithTimeout(hp.host.c_str(), port, timevalOf(options.connectTimeout)),
              redisFree);
    if (c == nullptr || c->err != 0) continue;
    if (redisReader* bounded = NewReader(); bounded != nullptr) {
      redisReaderFree(c->reader);
      c->reader = bounded;
    }
    if (redisSetTimeout(c.get(), timevalOf(options.replyTimeout)) != REDIS_OK) continue;
    return c;
  }
  return context(nullptr, redisFree);
}

// Sends one command and waits for its reply within the connection's deadline; null on a failed
// transport.
reply command(redisContext* c, std::initializer_list<std::string_view> words) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view w : words) {
    argv.push_back(w.data());
    lengths.push_back(w.size());
  }
  return reply(static_cast<redisReply*>(
                   redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data())),
               freeReplyObject);
}

bool ok(const reply& r) { return r != nullptr && r->type != REDIS_REPLY_ERROR; }

// Whether `r` is a message of the invalidation channel.
bool invalidation(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 2) return false;
  auto text = [&r](size_t i) {
    const redisReply* e = r.element[i];
    return e->type == REDIS_REPLY_STRING ? std::string_view(e->str, e->len) : std::string_view();
  };
  return text(0) == "message" && text(1) == kChannel;
}

}  // namespace

struct Tracking::state {
  Options options;
  std::string prefix;
  std::function<void(TrackingEvent)> onEvent;
  // Readable once the owner goes: wakes every wait of the thread.
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run();
  // Authenticates, turns tracking on for the prefix and subscribes; false when any step fails.
  bool setUp(redisContext* c) const;
  // Delivers invalidations and keeps the heartbeat until the connection fails or the owner goes.
  void serve(redisContext* c) const;
  // Sends a PING without waiting for its reply.
  static bool ping(redisContext* c);
  // Waits for `d`; false when the owner goes meanwhile.
  bool pause(milliseconds d) const;
};

Tracking::Tracking(Options options, std::string prefix, std::function<void(TrackingEvent)> onEvent)
    : state_(std::make_unique<state>()) {
  state_->options = std::move(options);
  state_->prefix = std::move(prefix);
  state_->onEvent = std::move(onEvent);
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Tracking::~Tracking() {
  state_->stopping.store(true);
  if (state_->wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(state_->wake[1], &byte, 1);
  }
  if (state_->thread.joinable()) state_->thread.join();
  for (int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

void Tracking::state::run() {
  milliseconds backoff = kFirstBackoff;
  while (!stopping.load()) {
    context c = dial(options);
    if (c != nullptr && setUp(c.get())) {
      onEvent(TrackingEvent::Up);
      backoff = kFirstBackoff;
      serve(c.get());
      onEvent(TrackingEvent::Down);
    }
    c.reset();
    if (!pause(backoff)) return;
    backoff = std::min(backoff * 2, kLastBackoff);
  }
}

bool Tracking::state::setUp(redisContext* c) const {
  if (!options.password.empty() && !ok(command(c, {"AUTH", options.password}))) return false;
  reply id = command(c, {"CLIENT", "ID"});
  if (id == nullptr || id->type != REDIS_REPLY_INTEGER) return false;
  const std::string self = std::to_string(id->integer);
  // Redirected to itself, so that one connection both asks and hears: the tracking goes with it.
  if (!ok(command(c, {"CLIENT", "TRACKING", "on", "REDIRECT", self, "BCAST", "PREFIX", prefix}))) {
    return false;
  }
  reply subscribed = command(c, {"SUBSCRIBE", kChannel});
  return subscribed != nullptr && subscribed->type == REDIS_REPLY_ARRAY;
}

void Tracking::state::serve(redisContext* c) const {
  // No reply is awaited while pongDue is kNone.
  constexpr Clock::time_point kNone = Clock::time_point::max();
  auto nextPing = Clock::now();
  Clock::time_point pongDue = kNone;
  while (!stopping.load()) {
    const auto now = Clock::now();
    if (now >= pongDue) return;
    if (now >= nextPing) {
      if (!ping(c)) return;
      if (pongDue == kNone) pongDue = now + options.replyTimeout;
      nextPing = now + kHeartbeat;
    }
    const auto until = std::min(nextPing, pongDue);
    const auto wait = std::chrono::ceil<milliseconds>(until - Clock::now());
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    if (redisBufferRead(c) != REDIS_OK) return;
    while (true) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return;
      if (raw == nullptr) break;
      reply r(static_cast<redisReply*>(raw), freeReplyObject);
      // Anything the server sends shows that it answers.
      pongDue = kNone;
      if (invalidation(*r)) onEvent(TrackingEvent::Invalidated);
    }
  }
}

bool Tracking::state::ping(redisContext* c) {
  const char* argv[] = {"PING"};
  const size_t lengths[] = {4};
  if (redisAppendCommandArgv(c, 1, argv, lengths) != REDIS_OK) return false;
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
  }
  return true;
}

bool Tracking::state::pause(milliseconds d) const {
  pollfd fd{wake[0], POLLIN, 0};
  const auto until = Clock::now() + d;
  while (!stopping.load()) {
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    if (poll(&fd, 1, static_cast<int>(left.count())) > 0) return false;
  }
  return false;
}

}  // namespace morgenfeld::platform::valkey
