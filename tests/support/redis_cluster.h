// A real six-node Redis Cluster (three primaries, a replica each) on free loopback ports, each
// node with its own temp folder, for tests of the client's routing, redirections and failover.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morgenfeld::testsupport {

class RedisCluster {
 public:
  // Starts the nodes (requirepass and masterauth when `password` is set), joins them with
  // redis-cli --cluster create and waits until every node reports cluster_state:ok and the same
  // slots. Throws std::runtime_error when it does not come up; the password shows in no error.
  explicit RedisCluster(std::string password = "");
  // Stops every node by pid.
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // All six "127.0.0.1:PORT", in the order they were started.
  std::vector<std::string> Addresses() const;
  // The primaries that serve slots, sorted by their first slot, as a live node sees them.
  std::vector<std::string> Primaries() const;
  // The primary that serves the slot of `key`.
  std::string NodeOf(const std::string& key) const;
  // The slot of `key`, as CLUSTER KEYSLOT gives it.
  int SlotOf(const std::string& key) const;
  // Runs one command on the node at `addr` through redis-cli (no redirections followed); its
  // raw output without the final line feed.
  std::string Cli(const std::string& addr, const std::vector<std::string>& words) const;
  // The number of keys the node holds.
  int64_t DbSize(const std::string& addr) const;

  // Freezes the node with SIGSTOP (it keeps its connections but answers nothing) and lets it go
  // on with SIGCONT. Keep it frozen well under a second, or the cluster fails it over.
  void Pause(const std::string& addr);
  void Resume(const std::string& addr);

  // Whether the primary's one replica is online and has all the primary wrote.
  bool Replicated(const std::string& primary) const;
  // Ends the primary with SIGKILL; WaitForFailover then waits until a replica of it serves its
  // slots and every live node reports cluster_state:ok again.
  void KillPrimary(const std::string& addr);
  void WaitForFailover();

  // Moves `slot` from one primary to another in steps, so that a test can look in between:
  // BeginMigration marks the slot MIGRATING and IMPORTING, MoveKeys moves up to `count` of its
  // keys (returning how many it moved), FinishMigration moves the rest and gives the slot to
  // `to` on every primary. MigrateSlot does all three. Keys are moved only in a cluster without a
  // password (MIGRATE would carry it on a command line); with one, MoveKeys throws.
  void BeginMigration(int slot, const std::string& from, const std::string& to);
  int MoveKeys(int slot, const std::string& from, const std::string& to, int count);
  void FinishMigration(int slot, const std::string& from, const std::string& to);
  void MigrateSlot(int slot, const std::string& from, const std::string& to);

 private:
  struct Node {
    int port = 0;
    int busPort = 0;
    std::string dir;
    Process process;
  };

  // Starts the node on free ports, with new ones when it cannot take them.
  void startNode(Node& node) const;
  Node& nodeAt(const std::string& addr);
  const Node& nodeAt(const std::string& addr) const;
  std::string nodeId(const std::string& addr) const;
  // Whether every live node reports cluster_state:ok and the same primaries with their slots.
  bool settled() const;
  std::string liveAddress() const;
  void stopAll();

  std::string password_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::string killed_;
};

}  // namespace morgenfeld::testsupport
