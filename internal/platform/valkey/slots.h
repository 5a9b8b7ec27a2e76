// What a cluster tells about itself, read without any connection: the slot of a key, the slot
// map of a CLUSTER SLOTS reply and the redirections in error replies. All of it is outside input.
// Used by the cluster router; not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/valkey/valkey.h"

struct redisReply;

namespace morgenfeld::platform::valkey {

inline constexpr uint16_t kSlots = 16384;

// The cluster's slot of `key`: CRC16 (XMODEM) of the key, or of its hash tag (what lies between
// the first '{' and the first '}' after it, when that is not empty), mod 16384.
uint16_t SlotOf(std::string_view key);

// The slot a command goes to: that of words[1] for single-key commands, that of the keys of
// EVAL, EVALSHA and FCALL (words[3] onwards, numkeys of them; all must share a slot), nullopt
// for commands without a key. An error for an EVAL whose keys lie in different slots or whose
// numkeys is not a count of the words that follow.
Result<std::optional<uint16_t>> SlotOfCommand(std::span<const std::string_view> words);

// One primary with the slots it serves and its replicas, as "host:port" addresses.
struct Shard {
  std::string primary;
  std::vector<std::string> replicas;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;  // first and last slot, in the reply's order
};

// The shards of a cluster, sorted by the first slot each serves.
using SlotMap = std::vector<Shard>;

// The map in a CLUSTER SLOTS reply; `asked` is the address ("host:port") the reply came from,
// whose host stands in for a node announced with an empty host. Nodes announced as "?" (no
// known endpoint) are left out. An error when the reply is not of the form the command gives.
Result<SlotMap> ParseSlots(const redisReply& reply, std::string_view asked);

// A redirection in an error reply: "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  uint16_t slot = 0;
  std::string address;
};
// The redirection `text` names, the host of `asked` standing in for an empty one; nullopt for
// any other text.
std::optional<Redirect> ParseRedirect(std::string_view text, std::string_view asked);

// "host:port", with brackets around an IPv6 host.
std::string JoinAddress(std::string_view host, int64_t port);

}  // namespace morgenfeld::platform::valkey
