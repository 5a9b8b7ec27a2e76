/*
 * Sends each command to the cluster node that should run it. Do looks up the command's slot in a
 * table of atomic pointers, and send runs it on the calling loop's connection to that node,
 * following redirections; PING, SCAN and deletes of several keys take paths of their own that end
 * in send too. The table points into nodes_, which like map_ is guarded by mu_. Redirections, lost
 * nodes and unserved slots request a refresh, which runs on the own loop, asks one node after
 * another for the map and installs the first usable one.
 */
#include "internal/platform/valkey/cluster.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::valkey {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
constexpr auto kRefreshGap = std::chrono::milliseconds(100);
constexpr auto kRefreshPeriod = std::chrono::seconds(5);
// The low bits of a cluster SCAN cursor name the shard, the rest is that node's cursor.
constexpr int kShardBits = 14;
// With 14 bits the mask is 16383: node cursor 5 on shard 2 travels as (5 << 14) | 2 = 81922.
constexpr uint64_t kShardMask = (uint64_t{1} << kShardBits) - 1;

const Error errNoPrimary = errors::New("valkey: the cluster has no primary");

}  // namespace

Result<SlotMap> AskSlotMap(LoopConnection& conn) {
  Reply reply = conn.Do(std::initializer_list<std::string_view>{"CLUSTER", "SLOTS"});
  if (Error err = reply.Err()) return err;
  return ParseSlots(*reply.Raw(), conn.peer());
}

std::shared_ptr<Cluster> Cluster::Make(const Options& options, SlotMap map, task::Loop& own) {
  auto cluster = std::make_shared<Cluster>(options, own);
  cluster->install(std::move(map));
  // refreshEvery has no exit of its own, so the captured pointer keeps the cluster alive until the
  // loop ends the task.
  task::Spawn(own, [self = cluster] { self->refreshEvery(); });
  return cluster;
}

Cluster::Cluster(const Options& options, task::Loop& own) : options_(options), own_(own) {}

std::vector<std::string> Cluster::Primaries() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& shard : map_) out.push_back(shard.primary);
  return out;
}

void Cluster::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [address, state] : nodes_) state->CloseAll();
}

Cluster::NodeState Cluster::node(const std::string& address) {
  std::lock_guard lock(mu_);
  return nodeLocked(address);
}

// The caller holds mu_, which is not recursive, so code under the lock must call this and not
// node. The pointer returned stays good after unlocking, because a std::map does not move its
// values when others are inserted.
Cluster::NodeState Cluster::nodeLocked(const std::string& address) {
  std::shared_ptr<ClientState>& state = nodes_[address];
  if (!state) {
    Options own = options_;
    // One address only, so that a dial for this node cannot move on to a different node.
    own.addresses = {address};
    state = std::make_shared<ClientState>(std::move(own));
  }
  return &state;
}

Cluster::NodeState Cluster::slotNode(uint16_t slot) {
  // Pairs with the release stores: a thread that sees the pointer also sees the finished
  // ClientState behind it.
  return slots_[slot].load(std::memory_order_acquire);
}

std::vector<Cluster::NodeState> Cluster::primaries() {
  std::lock_guard lock(mu_);
  std::vector<NodeState> out;
  for (const auto& shard : map_) out.push_back(nodeLocked(shard.primary));
  return out;
}

void Cluster::install(SlotMap map) {
  // Filled aside first, so that readers never find a served slot briefly null. Slots in no range
  // stay null and are cleared in the table as well.
  std::array<NodeState, kSlots> slots{};
  std::lock_guard lock(mu_);
  for (const auto& shard : map) {
    NodeState primary = nodeLocked(shard.primary);
    for (auto [first, last] : shard.ranges) {
      for (unsigned s = first; s <= last; ++s) slots[s] = primary;
    }
  }
  // The slots change one by one, so a concurrent call may still get the old node; that pointer
  // remains valid.
  for (unsigned s = 0; s < kSlots; ++s) slots_[s].store(slots[s], std::memory_order_release);
  map_ = std::move(map);
}

void Cluster::setSlot(uint16_t slot, NodeState node) {
  slots_[slot].store(node, std::memory_order_release);
}

Reply Cluster::Do(std::span<const std::string_view> words) {
  if (strings::EqualFold(words[0], "PING")) return toAll(words);
  if (strings::EqualFold(words[0], "SCAN")) return scan(words);
  if ((strings::EqualFold(words[0], "DEL") || strings::EqualFold(words[0], "UNLINK")) &&
      words.size() > 2) {
    return deleteKeys(words);
  }
  auto [slot, err] = SlotOfCommand(words);
  if (err) return Reply::FromError(err);
  if (!slot) {
    auto all = primaries();
    if (all.empty()) return Reply::FromError(errNoPrimary);
    return send(all.front(), words);
  }
  NodeState target = slotNode(*slot);
  if (!target) {
    requestRefresh();
    return Reply::FromError(errors::New(fmt::format("valkey: no node serves slot {}", *slot)));
  }
  return send(target, words);
}

Reply Cluster::send(NodeState target, std::span<const std::string_view> words) {
  bool asking = false;
  for (int redirects = 0;; ++redirects) {
    LoopConnection& conn = ConnectionOf(*target);
    // ASKING covers just the one command after it, so each redirection decides anew whether it is
    // sent.
    Reply reply = asking ? conn.DoAsking(words) : conn.Do(words);
    Error err = reply.Err();
    if (!err) return reply;
    const auto* answer = errors::As<ReplyError>(err);
    // Refused, bypassed or late: the node may have failed over to a replica.
    if (answer == nullptr) {
      requestRefresh();
      return reply;
    }
    // Checked after the reply: the first send and five redirections make six sends, and the sixth
    // answer is returned even if it redirects again.
    if (redirects == kMaxRedirects) return reply;
    auto redirect = ParseRedirect(answer->text, (*target)->options.addresses.front());
    if (!redirect) return reply;
    target = node(redirect->address);
    asking = redirect->ask;
    // Only a lasting move changes the slot table; after an ASK the slot still belongs to the node
    // asked first.
    if (!asking) {
      setSlot(redirect->slot, target);
      requestRefresh();
    }
  }
}

Reply Cluster::toAll(std::span<const std::string_view> words) {
  auto all = primaries();
  if (all.empty()) return Reply::FromError(errNoPrimary);
  Reply first;
  for (size_t i = 0; i < all.size(); ++i) {
    Reply reply = send(all[i], words);
    // The first failure ends the round, and the primaries after it are not asked.
    if (reply.Err()) return reply;
    if (i == 0) first = std::move(reply);
  }
  return first;
}

Reply Cluster::deleteKeys(std::span<const std::string_view> words) {
  // A command's keys must share a slot, so the keys go in one group per slot.
  std::map<uint16_t, std::vector<std::string_view>> groups;
  // If a and c share a slot and b has another, DEL a b c becomes DEL a c and DEL b, and their
  // counts are added.
  for (size_t i = 1; i < words.size(); ++i) {
    auto& group = groups[SlotOf(words[i])];
    if (group.empty()) group.push_back(words[0]);
    group.push_back(words[i]);
  }
  int64_t sum = 0;
  for (const auto& [slot, group] : groups) {
    NodeState target = slotNode(slot);
    if (!target) {
      requestRefresh();
      return Reply::FromError(errors::New(fmt::format("valkey: no node serves slot {}", slot)));
    }
    Reply reply = send(target, group);
    auto [count, err] = reply.AsInt64();
    // Groups already sent stay deleted when a later one fails; the caller then gets the error
    // without a partial count.
    if (err) return reply.Err() ? reply : Reply::FromError(err);
    sum += count;
  }
  return Reply::FromInteger(sum);
}

Reply Cluster::scan(std::span<const std::string_view> words) {
  auto all = primaries();
  if (all.empty()) return Reply::FromError(errNoPrimary);
  if (words.size() < 2) return send(all.front(), words);
  uint64_t cursor = 0;
  auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), cursor);
  if (ec != std::errc() || end != words[1].data() + words[1].size()) {
    return Reply::FromError(errors::New("valkey: scan cursor is not a number"));
  }
  // Cursor 81922 gives shard 2 and node cursor 5. The shard is an index into primaries(), which
  // follows the order of map_.
  const uint64_t shard = cursor & kShardMask;
  if (shard >= all.size()) {
    return Reply::FromError(errors::New("valkey: scan cursor names no shard of the cluster"));
  }
  const std::string nodeCursor = std::to_string(cursor >> kShardBits);
  std::vector<std::string_view> nodeWords(words.begin(), words.end());
  nodeWords[1] = nodeCursor;
  Reply reply = send(all[shard], nodeWords);
  ScanPage page = reply.AsScan();
  if (page.err) return reply.Err() ? reply : Reply::FromError(page.err);
  // The shift would push the top 14 bits out, so a node's cursor must stay below 2^50.
  if (page.cursor > (UINT64_MAX >> kShardBits)) {
    return Reply::FromError(
        errors::New(fmt::format("valkey: scan cursor of {} does not fit the cluster's",
                                (*all[shard])->options.addresses[0])));
  }
  // Zero tells the caller that the scan is over, so it is left only when the last shard is done.
  // When shard 2 of 4 finishes, next is 3: shard 3 from node cursor 0.
  uint64_t next = 0;
  if (page.cursor != 0) {
    next = (page.cursor << kShardBits) | shard;
  } else if (shard + 1 < all.size()) {
    next = shard + 1;
  }
  return Reply::FromScan(next, page.keys);
}

void Cluster::requestRefresh() {
  // Whoever flips the flag starts the task; requests made until it ends are covered by that one.
  if (refreshing_.exchange(true)) return;
  task::Spawn(own_, [self = shared_from_this()] {
    // Clears the flag also when the loop ends the task early.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{self->refreshing_};
    // Read inside the task because lastRefresh_ belongs to the own loop. If the last refresh began
    // 30 ms ago, this waits 70 ms.
    auto wait = self->lastRefresh_ + kRefreshGap - Clock::now();
    if (wait > Clock::duration::zero()) task::Sleep(wait);
    self->refresh();
  });
}

void Cluster::refreshEvery() {
  while (true) {
    task::Sleep(kRefreshPeriod);
    refresh();
  }
}

// Asks the known nodes, primaries first, then the seeds, until one answers with a map.
void Cluster::refresh() {
  lastRefresh_ = Clock::now();
  std::vector<std::string> candidates;
  auto add = [&candidates](const std::string& address) {
    if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
      candidates.push_back(address);
    }
  };
  {
    // Held only while addresses are copied: the requests below wait on the network, and node and
    // install take mu_ themselves.
    std::lock_guard lock(mu_);
    for (const auto& shard : map_) add(shard.primary);
    for (const auto& shard : map_) {
      for (const auto& replica : shard.replicas) add(replica);
    }
  }
  for (const auto& seed : options_.addresses) add(seed);
  for (const auto& address : candidates) {
    auto [map, err] = AskSlotMap(ConnectionOf(*node(address)));
    // If no candidate gives a usable map, the old one stays in force.
    if (err || map.empty()) continue;
    install(std::move(map));
    return;
  }
}

}  // namespace morgenfeld::platform::valkey
