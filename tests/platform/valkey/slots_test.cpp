/*
 * Checks slot hashing, the choice of a slot for a command, redirection errors and slot maps
 * against tables of literal inputs, without opening a connection. For slot maps, Node and Range
 * assemble replies in wire form, and MapOf parses them with the client's own reader before handing
 * them to ParseSlots. MapOf then turns the result into text, so one string comparison covers
 * primaries, replicas, ranges and their order.
 */
#include "internal/platform/valkey/slots.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/valkey/reader.h"

namespace {

namespace valkey = morgenfeld::platform::valkey;
using valkey::SlotOf;

TEST(ValkeySlots, KeysHashLikeTheCluster) {
  // A slot is the CRC16 of the key modulo 16384, as Redis Cluster defines it.
  EXPECT_EQ(SlotOf("foo"), 12182);
  EXPECT_EQ(SlotOf(""), 0);
  EXPECT_EQ(SlotOf("{user1000}.following"), SlotOf("{user1000}.followers"));
  EXPECT_EQ(SlotOf("{user1000}.following"), SlotOf("user1000"));
  // An empty tag hashes the whole key; the tag ends at the first '}' after the first '{'.
  EXPECT_NE(SlotOf("foo{}{bar}"), SlotOf("bar"));
  // The tag runs from just after the first '{' to the first '}', so here it is "{bar", with the
  // second brace included.
  EXPECT_EQ(SlotOf("foo{{bar}}zap"), SlotOf("{bar"));
  // Only the first tag counts; "{zap}" has no influence.
  EXPECT_EQ(SlotOf("foo{bar}{zap}"), SlotOf("bar"));
}

TEST(ValkeySlots, CommandsGoToTheSlotOfTheirKey) {
  using Words = std::vector<std::string_view>;
  // A slot of nullopt without failure means that the command names no key and is not tied to a
  // slot.
  struct Case {
    Words words;
    std::optional<uint16_t> slot;
    bool fails;
  };
  // Command names match in either case. For the scripts, the third word says how many of the
  // following words are keys: with "2", both {foo}a and {foo}b hash by their tag foo to 12182, and
  // "arg" is not hashed. Keys in different slots, a count larger than the words left, a count that
  // is no number and a missing count are errors.
  const Case cases[] = {
      {{"GET", "foo"}, 12182, false},
      {{"hset", "foo", "f", "v"}, 12182, false},
      {{"PING"}, std::nullopt, false},
      {{"info", "memory"}, std::nullopt, false},
      {{"EVAL", "return 1", "0"}, std::nullopt, false},
      {{"EVAL", "s", "2", "{foo}a", "{foo}b", "arg"}, 12182, false},
      {{"evalsha", "abc", "1", "foo"}, 12182, false},
      {{"EVAL", "s", "2", "a", "b"}, std::nullopt, true},
      {{"EVAL", "s", "3", "foo"}, std::nullopt, true},
      {{"EVAL", "s", "x", "foo"}, std::nullopt, true},
      {{"EVAL", "s"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto [slot, err] = valkey::SlotOfCommand(c.words);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.words[0] << " " << c.words.size();
    // The slot is compared only on success; a failing row fixes nothing but the error.
    if (!c.fails) {
      EXPECT_EQ(slot, c.slot) << c.words[0] << " " << c.words.size();
    }
  }
}

TEST(ValkeySlots, RedirectionsAreReadFromErrorTexts) {
  // When found is false, the remaining fields are placeholders that the loop does not compare.
  struct Case {
    std::string_view text;
    bool found;
    bool ask;
    uint16_t slot;
    std::string_view address;
  };
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
      {"ASK 0 10.0.0.2:7000", true, true, 0, "10.0.0.2:7000"},
      {"MOVED 16383 :7002", true, false, 16383, "127.0.0.1:7002"},
      {"MOVED 12 [::1]:7002", true, false, 12, "[::1]:7002"},
      {"MOVED 16384 127.0.0.1:6381", false, false, 0, ""},
      {"MOVED -1 127.0.0.1:6381", false, false, 0, ""},
      {"MOVED 12 127.0.0.1", false, false, 0, ""},
      {"MOVED 12 127.0.0.1:", false, false, 0, ""},
      {"MOVED 12", false, false, 0, ""},
      {"MOVED  12 a:1", false, false, 0, ""},
      {"ASKING 1 a:1", false, false, 0, ""},
      {"ERR unknown command", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto redirect = valkey::ParseRedirect(c.text, "127.0.0.1:7000");
    ASSERT_EQ(redirect.has_value(), c.found) << c.text;
    // Reached without a value only when the row expects none, since the assertion above ends the
    // test on a mismatch.
    if (!redirect) continue;
    EXPECT_EQ(redirect->ask, c.ask) << c.text;
    EXPECT_EQ(redirect->slot, c.slot) << c.text;
    EXPECT_EQ(redirect->address, c.address) << c.text;
  }
}

// The map in a CLUSTER SLOTS reply given in its wire form, as "primary [replicas] ranges" lines.
std::string MapOf(const std::string& wire) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(valkey::NewReader(), redisReaderFree);
  redisReaderFeed(reader.get(), wire.data(), wire.size());
  void* raw = nullptr;
  // A null reply means the wire form is incomplete. The separate word keeps a badly built test
  // input from passing as an expected "error".
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr) return "unreadable";
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
  // The second argument stands for the node that was asked; its host fills in for nodes that
  // report an empty one.
  auto [map, err] = valkey::ParseSlots(*reply, "10.0.0.9:7000");
  if (err) return "error";
  std::string out;
  for (const auto& shard : map) {
    out += shard.primary;
    for (const auto& replica : shard.replicas) out += " r=" + replica;
    for (auto [first, last] : shard.ranges) {
      out += " " + std::to_string(first) + "-" + std::to_string(last);
    }
    out += "\n";
  }
  return out;
}

std::string Node(const std::string& host, int port) {
  return "*3\r\n$" + std::to_string(host.size()) + "\r\n" + host + "\r\n:" + std::to_string(port) +
         "\r\n$2\r\nid\r\n";
}

// The array counts the two slot bounds plus the nodes, so a range with a primary and one replica
// starts with "*4". The first node is the primary.
std::string Range(int first, int last, const std::vector<std::string>& nodes) {
  std::string out = "*" + std::to_string(2 + nodes.size()) + "\r\n:" + std::to_string(first) +
                    "\r\n:" + std::to_string(last) + "\r\n";
  for (const auto& n : nodes) out += n;
  return out;
}

TEST(ValkeySlots, SlotMapsAreReadFromClusterSlotsReplies) {
  const std::string a = Node("127.0.0.1", 7001);
  const std::string b = Node("127.0.0.1", 7002);
  const std::string r = Node("127.0.0.1", 7003);
  struct Case {
    std::string wire;
    std::string want;
  };
  // The first row lists the higher range first to show that shards are sorted by slot. A "?"
  // replica is left out, while a "?" primary leaves its range without a shard. The error rows
  // cover reversed or out-of-range slots, ports 0 and 65536, entries with too few elements, and
  // elements of the wrong type.
  const Case cases[] = {
      {"*2\r\n" + Range(8192, 16383, {b}) + Range(0, 8191, {a, r}),
       "127.0.0.1:7001 r=127.0.0.1:7003 0-8191\n127.0.0.1:7002 8192-16383\n"},
      // One primary with two ranges is one shard; it sorts by its first.
      {"*3\r\n" + Range(100, 200, {a}) + Range(0, 99, {b}) + Range(201, 300, {a}),
       "127.0.0.1:7002 0-99\n127.0.0.1:7001 100-200 201-300\n"},
      // An empty host is the asked one's; "?" is a node without an endpoint; IPv6 is bracketed.
      {"*2\r\n" + Range(0, 1, {Node("", 7005), Node("?", 7006)}) + Range(2, 3, {Node("::1", 7)}),
       "10.0.0.9:7005 0-1\n[::1]:7 2-3\n"},
      {"*1\r\n" + Range(0, 1, {Node("?", 7006)}), ""},
      {"*0\r\n", ""},
      {"*1\r\n" + Range(5, 4, {a}), "error"},
      {"*1\r\n" + Range(0, 16384, {a}), "error"},
      {"*1\r\n" + Range(-1, 3, {a}), "error"},
      {"*1\r\n" + Range(0, 3, {Node("h", 0)}), "error"},
      {"*1\r\n" + Range(0, 3, {Node("h", 65536)}), "error"},
      {"*1\r\n*2\r\n:0\r\n:1\r\n", "error"},
      {"*1\r\n*3\r\n:0\r\n:1\r\n*1\r\n$1\r\nh\r\n", "error"},
      {"*1\r\n*3\r\n$1\r\n0\r\n:1\r\n" + a, "error"},
      {"*1\r\n:1\r\n", "error"},
      {"-ERR This instance has cluster support disabled\r\n", "error"},
      {"$2\r\nno\r\n", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapOf(c.wire), c.want) << c.wire;
}

}  // namespace
