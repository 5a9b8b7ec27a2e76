// The routing of a client of a Valkey Cluster: each key's slot goes to its primary, over a state
// of the node's own (health, one connection per loop), so that a stalled node is bypassed alone.
// Used by Client; not part of the package's interface.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/slots.h"
#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::valkey {

// Asks the server of `conn` for its slot map with CLUSTER SLOTS, which every cluster version
// answers (CLUSTER SHARDS came with 7.0). A server without cluster support answers with an error
// reply, which comes back as a ReplyError. In a task of the connection's loop.
Result<SlotMap> AskSlotMap(LoopConnection& conn);

// The slot map and the nodes of one cluster. A redirection or a failed node refreshes the map on
// the client's own loop, at most one refresh at a time and not more often than every 100 ms;
// every 5 seconds it is refreshed anyway. Thread-safe.
class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // A cluster of the nodes in `map`, each with `options` but its own address; the seeds of
  // `options` stay the last resort for refreshes, which run on `own`.
  static std::shared_ptr<Cluster> Make(const Options& options, SlotMap map, task::Loop& own);

  // Sends one command as Client::Do does: by the slot of its key, PING to every primary, a DEL or
  // UNLINK of several keys split by slot (the sum of the counts), SCAN over every primary in turn
  // under one cursor; other keyless commands go to the first primary. In a task only.
  Reply Do(std::span<const std::string_view> words);
  // The primaries' addresses, sorted by their first slot.
  std::vector<std::string> Primaries() const;
  // Closes every node's connections (see ClientState::CloseAll).
  void CloseAll();

  // Not for callers: use Make.
  Cluster(const Options& options, task::Loop& own);

 private:
  // A node's state, where nodes_ keeps it: nodes_ never gives one up, so that the slot table can
  // point at them and a call finds its node without a lock.
  using NodeState = const std::shared_ptr<ClientState>*;

  NodeState node(const std::string& address);
  NodeState nodeLocked(const std::string& address);
  NodeState slotNode(uint16_t slot);
  std::vector<NodeState> primaries();
  void install(SlotMap map);
  void setSlot(uint16_t slot, NodeState node);

  // Sends to `target`, following up to five redirections.
  Reply send(NodeState target, std::span<const std::string_view> words);
  Reply toAll(std::span<const std::string_view> words);
  Reply deleteKeys(std::span<const std::string_view> words);
  Reply scan(std::span<const std::string_view> words);

  void requestRefresh();
  void refresh();
  void refreshEvery();

  const Options options_;
  task::Loop& own_;

  // The node serving each slot; null where none does. Read without a lock on every call.
  std::array<std::atomic<NodeState>, kSlots> slots_{};

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<ClientState>> nodes_;
  SlotMap map_;

  std::atomic<bool> refreshing_{false};
  // On the own loop only: when the last refresh started.
  std::chrono::steady_clock::time_point lastRefresh_;
};

}  // namespace morgenfeld::platform::valkey
