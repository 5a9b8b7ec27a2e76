/*
 * Keeps a lease as one expiring key whose value is the owner's token. Take writes the token only
 * where no value exists and learns of a current owner from the same command. Renew and Release go
 * through compared, whose scripts check the token and change the key in one step on the server. A
 * fresh take sets taken_, which Release clears before it sends anything.
 */
#include "internal/filesystem/lease.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

namespace morgenfeld::filesystem {

namespace {

namespace valkey = platform::valkey;

// Compare-and-expire and compare-and-delete: only the token's owner changes the key.
constexpr std::string_view renewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], "
    "ARGV[2]) else return 0 end";
constexpr std::string_view releaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else "
    "return 0 end";

std::string randomHex() {
  std::random_device device;
  const uint64_t value = (uint64_t(device()) << 32) ^ uint64_t(device());
  return fmt::format("{:016x}", value);
}

}  // namespace

Lease::Lease(std::shared_ptr<const valkeyClient> client, std::string key, std::string_view instance)
    : client_(std::move(client)),
      key_(std::move(key)),
      token_(fmt::format("{}:{}", instance, randomHex())) {}

LeaseTake Lease::Take(std::chrono::milliseconds hold) const {
  const std::string ms = std::to_string(hold.count());
  auto [holder, err] = client_->Do({"SET", key_, token_, "NX", "PX", ms, "GET"}).AsBytes();
  LeaseTake take;
  // GET makes the reply the value from before the SET, so nil means the key was absent and now
  // carries this token.
  if (valkey::IsNil(err)) {
    taken_.store(true);
    take.state = LeaseTake::State::Taken;
  } else if (err) {
    take.err = err;
  } else if (holder == token_) {
    // Its own lease from a tick that began late and so outlived it: the hold begins anew.
    auto [renewed, renewErr] = Renew(hold);
    // The key can expire or change hands between the SET and the renewal; that gives Held with an
    // empty holder.
    take.state = renewErr ? LeaseTake::State::Failed
                          : (renewed ? LeaseTake::State::Taken : LeaseTake::State::Held);
    take.err = renewErr;
  } else {
    take.state = LeaseTake::State::Held;
    take.holder = std::move(holder);
  }
  return take;
}

Result<bool> Lease::Renew(std::chrono::milliseconds hold) const {
  return compared(renewScript, std::to_string(hold.count()));
}

Result<bool> Lease::Release() const {
  // The exchange lets just one of several concurrent calls send the delete.
  if (!taken_.exchange(false)) return false;
  return compared(releaseScript, {});
}

Result<bool> Lease::compared(std::string_view script, std::string_view more) const {
  std::vector<std::string_view> words{"EVAL", script, "1", key_, token_};
  if (!more.empty()) words.push_back(more);
  auto [n, err] = client_->Do(std::span<const std::string_view>(words)).AsInt64();
  if (err) return err;
  return n == 1;
}

std::string_view InstanceOfToken(std::string_view token) {
  // The random part has no colon, so the last one ends the name: "a:b:00ff" gives "a:b".
  const size_t colon = token.rfind(':');
  return colon == std::string_view::npos ? token : token.substr(0, colon);
}

std::chrono::milliseconds LeaseHoldOf(std::chrono::nanoseconds period) {
  // A period of 5 s gives 4500 ms, and 60 s gives 59 s.
  const std::chrono::nanoseconds margin =
      std::min<std::chrono::nanoseconds>(period / 10, std::chrono::seconds(1));
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(period - margin));
}

}  // namespace morgenfeld::filesystem
