/*
 * Turns commands, CLUSTER SLOTS replies and redirection texts into slots and addresses, without
 * any I/O or shared mutable state. SlotOfCommand finds the keys and hashes them through SlotOf,
 * while ParseSlots and ParseRedirect say which address serves a slot. Both of these check outside
 * input before use and fill in an empty host from the address that was asked.
 */
#include "internal/platform/valkey/slots.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "internal/platform/strings/ascii.h"
#include "internal/platform/valkey/dial.h"

namespace morgenfeld::platform::valkey {
namespace {

// CRC16 with the polynomial 0x1021 and no initial value, as the cluster hashes keys.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> table{};
  // Entry i is what byte i leaves in the register after its eight shifts. For i = 1, 0x0100
  // reaches 0x8000 after seven, and the eighth shifts that bit out and leaves 0x1021.
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}();

uint16_t crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    // The register's high byte and the next input byte together pick the entry, which replaces
    // eight single-bit steps.
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

Error badSlots(std::string_view why) {
  return errors::New(fmt::format("valkey: malformed CLUSTER SLOTS reply: {}", why));
}

// Gives the host without IPv6 brackets, so callers have to put them back; empty when the address
// does not split.
std::string hostOf(std::string_view address) {
  auto [hp, err] = SplitAddress(std::string(address));
  return err ? std::string() : hp.host;
}

// The address of one node entry ([host, port, id, ...]); empty for a node without a known
// endpoint.
Result<std::string> nodeAddress(const redisReply& node, std::string_view asked) {
  // The types are checked before str and integer are read, since hiredis fills only the fields
  // that belong to a reply's type.
  if (node.type != REDIS_REPLY_ARRAY || node.elements < 2 ||
      node.element[0]->type != REDIS_REPLY_STRING || node.element[1]->type != REDIS_REPLY_INTEGER) {
    return badSlots("a node is not a host and a port");
  }
  std::string_view host(node.element[0]->str, node.element[0]->len);
  const long long port = node.element[1]->integer;
  if (port < 1 || port > 65535) return badSlots("a port is out of range");
  if (host == "?") return std::string();
  if (host.empty()) return JoinAddress(hostOf(asked), port);
  return JoinAddress(host, port);
}

// The range is checked on the wide integer, before the cast could wrap a value such as 65536 to
// slot 0.
Result<uint16_t> slotNumber(const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER || r.integer < 0 || r.integer >= kSlots) {
    return badSlots("a slot is out of range");
  }
  return static_cast<uint16_t>(r.integer);
}

// Commands that name no key in words[1].
bool keyless(std::string_view name) {
  // A command absent from this list has its words[1] hashed as a key, so a new one without a key
  // belongs here.
  static constexpr std::string_view kKeyless[] = {
      "ASKING",  "AUTH",     "CLIENT",    "CLUSTER",  "COMMAND", "CONFIG",  "DBSIZE",
      "ECHO",    "FLUSHALL", "FLUSHDB",   "FUNCTION", "HELLO",   "INFO",    "LASTSAVE",
      "LATENCY", "PING",     "RANDOMKEY", "SCAN",     "SCRIPT",  "SLOWLOG", "TIME"};
  return std::any_of(std::begin(kKeyless), std::end(kKeyless),
                     [name](std::string_view k) { return strings::EqualFold(name, k); });
}

}  // namespace

Result<std::optional<uint16_t>> SlotOfCommand(std::span<const std::string_view> words) {
  if (words.size() < 2 || keyless(words[0])) return std::optional<uint16_t>();
  if (!strings::EqualFold(words[0], "EVAL") && !strings::EqualFold(words[0], "EVALSHA") &&
      !strings::EqualFold(words[0], "FCALL")) {
    return std::optional<uint16_t>(SlotOf(words[1]));
  }
  size_t count = 0;
  if (words.size() < 3) return errors::New("valkey: EVAL without numkeys");
  auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), count);
  // At least three words are certain here, so the subtraction cannot wrap. With EVAL, a script,
  // "2", two keys and one argument, count is 2 of 3 remaining words and passes; "2x" fails because
  // parsing stops before the end.
  if (ec != std::errc() || end != words[2].data() + words[2].size() || count > words.size() - 3) {
    return errors::New("valkey: EVAL numkeys is not the count of its keys");
  }
  if (count == 0) return std::optional<uint16_t>();
  const uint16_t slot = SlotOf(words[3]);
  for (size_t i = 4; i < 3 + count; ++i) {
    if (SlotOf(words[i]) != slot) {
      return errors::New("valkey: keys of one EVAL lie in different cluster slots");
    }
  }
  return std::optional<uint16_t>(slot);
}

// "{user1}.a" and "{user1}.b" both hash "user1" and share a slot. In "a{}b" the tag is empty, so
// the whole key is hashed.
uint16_t SlotOf(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return crc16(key) % kSlots;
}

// A colon in the host marks IPv6: "::1" and 6379 give "[::1]:6379". The host must come without
// brackets, or it gets a second pair.
std::string JoinAddress(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Gathers the ranges by primary address, then sorts. One malformed entry fails the whole reply, so
// no partial map is returned.
Result<SlotMap> ParseSlots(const redisReply& reply, std::string_view asked) {
  if (reply.type != REDIS_REPLY_ARRAY) return badSlots("not an array");
  std::map<std::string, Shard> byPrimary;
  for (size_t i = 0; i < reply.elements; ++i) {
    const redisReply& entry = *reply.element[i];
    if (entry.type != REDIS_REPLY_ARRAY || entry.elements < 3) {
      return badSlots("an entry is not a range with its nodes");
    }
    auto [first, firstErr] = slotNumber(*entry.element[0]);
    if (firstErr) return firstErr;
    auto [last, lastErr] = slotNumber(*entry.element[1]);
    if (lastErr) return lastErr;
    if (first > last) return badSlots("a range ends before it starts");
    auto [primary, primaryErr] = nodeAddress(*entry.element[2], asked);
    if (primaryErr) return primaryErr;
    std::vector<std::string> replicas;
    for (size_t n = 3; n < entry.elements; ++n) {
      auto [replica, err] = nodeAddress(*entry.element[n], asked);
      if (err) return err;
      if (!replica.empty()) replicas.push_back(std::move(replica));
    }
    // A range whose primary has no endpoint is left unserved: its calls fail until a refresh.
    if (primary.empty()) continue;
    // A primary listed for 0-100 and again for 200-300 ends up as one shard with two ranges.
    Shard& shard = byPrimary[primary];
    shard.primary = primary;
    shard.ranges.emplace_back(first, last);
    for (auto& replica : replicas) {
      // Replicas can come again with each range of their primary; each address is kept once.
      if (std::find(shard.replicas.begin(), shard.replicas.end(), replica) ==
          shard.replicas.end()) {
        shard.replicas.push_back(std::move(replica));
      }
    }
  }
  SlotMap map;
  for (auto& [address, shard] : byPrimary) {
    std::sort(shard.ranges.begin(), shard.ranges.end());
    map.push_back(std::move(shard));
  }
  // Every shard got a range when it was created, so front() is valid, and after the sort above it
  // is the shard's lowest range.
  std::sort(map.begin(), map.end(), [](const Shard& a, const Shard& b) {
    return a.ranges.front().first < b.ranges.front().first;
  });
  return map;
}

std::optional<Redirect> ParseRedirect(std::string_view text, std::string_view asked) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, slot);
  if (ec != std::errc() || end != text.data() + space || slot >= kSlots) return std::nullopt;
  r.slot = static_cast<uint16_t>(slot);
  std::string_view address = text.substr(space + 1);
  // The last colon is the one before the port, as an IPv6 host has colons of its own.
  auto colon = address.rfind(':');
  if (address.empty() || colon == std::string_view::npos || colon + 1 == address.size() ||
      address.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  if (colon == 0) {
    r.address = hostOf(asked);
    if (r.address.find(':') != std::string::npos) r.address = "[" + r.address + "]";
    r.address += address;
  } else {
    r.address = std::string(address);
  }
  return r;
}

}  // namespace morgenfeld::platform::valkey
