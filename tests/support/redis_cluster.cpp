/*
 * Runs a real Redis Cluster of six local nodes for tests that need failover and slot migration.
 * The constructor starts the nodes, lets redis-cli join them and waits until they agree; later
 * calls ask the nodes themselves, through Cli, who serves what. CLUSTER NODES text is parsed into
 * the primaries and their slot ranges, and settled() compares these views across the running
 * nodes. Failover and migration both end by waiting on settled(). A failover test calls
 * KillPrimary before WaitForFailover, as the killed address is part of that check.
 */
#include "tests/support/redis_cluster.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/redis_server.h"

namespace morgenfeld::testsupport {
namespace {

constexpr int kNodes = 6;
constexpr auto kUpLimit = std::chrono::seconds(30);
constexpr auto kFailoverLimit = std::chrono::seconds(30);
constexpr int kMigrateBatch = 100;
constexpr int kStartAttempts = 3;

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// One line of CLUSTER NODES: "<id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link>
// <slots>...".
struct NodeLine {
  std::string id;
  std::string addr;
  bool primary = false;
  bool failed = false;
  // Both ends are included: 0-5460 is 5461 slots.
  std::vector<std::pair<int, int>> ranges;
};

std::vector<NodeLine> parseNodes(const std::string& text) {
  std::vector<NodeLine> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Slots start at the ninth word, so a node without any, such as a replica, still has eight;
    // shorter lines are no node lines.
    if (w.size() < 8) continue;
    NodeLine n;
    n.id = w[0];
    n.addr = w[1].substr(0, w[1].find('@'));
    n.primary = w[2].find("master") != std::string::npos;
    // Matches both "fail" and "fail?", the flag of a node that is only suspected.
    n.failed = w[2].find("fail") != std::string::npos;
    for (size_t i = 8; i < w.size(); ++i) {
      if (w[i].front() == '[') continue;  // a slot being migrated
      auto dash = w[i].find('-');
      int first = std::stoi(w[i].substr(0, dash));
      // A lone slot such as "42" becomes the range 42-42.
      int last = dash == std::string::npos ? first : std::stoi(w[i].substr(dash + 1));
      n.ranges.emplace_back(first, last);
    }
    std::sort(n.ranges.begin(), n.ranges.end());
    out.push_back(std::move(n));
  }
  return out;
}

// The primaries that serve slots, sorted by their first slot.
std::vector<NodeLine> servingPrimaries(const std::string& nodesText) {
  std::vector<NodeLine> out;
  for (auto& n : parseNodes(nodesText)) {
    if (n.primary && !n.failed && !n.ranges.empty()) out.push_back(std::move(n));
  }
  // Nodes list each other in differing orders; sorting makes their views comparable as text.
  std::sort(out.begin(), out.end(),
            [](const NodeLine& a, const NodeLine& b) { return a.ranges < b.ranges; });
  return out;
}

std::string summary(const std::vector<NodeLine>& primaries) {
  std::string s;
  for (const auto& n : primaries) {
    s += n.addr;
    for (auto [first, last] : n.ranges)
      s += " " + std::to_string(first) + "-" + std::to_string(last);
    s += "\n";
  }
  return s;
}

}  // namespace

// Tries up to three times with new ports, rewriting the config each time in the same folder. On
// return the node accepts connections, but it belongs to no cluster yet.
void RedisCluster::startNode(Node& node) const {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Free ports are only free when asked: another program may take one first; then the node
    // exits and gets new ones.
    node.port = FreePort();
    // The bus listens on a port of its own, and FreePort, having released the first one, may
    // return it again.
    do {
      node.busPort = FreePort();
    } while (node.busPort == node.port);
    // The password goes into the config file so that it never shows on a command line.
    std::string conf = "port " + std::to_string(node.port) + "\ncluster-port " +
                       std::to_string(node.busPort) +
                       "\nbind 127.0.0.1\ncluster-enabled yes\ncluster-config-file " + node.dir +
                       "/nodes.conf\ncluster-node-timeout 1000\nsave \"\"\n" +
                       "appendonly no\ndir " + node.dir + "\ndaemonize no\nlogfile \"\"\n";
    if (!password_.empty()) {
      // A replica logs in to its primary with masterauth, and any node may become either, so all
      // get both settings.
      conf += "requirepass " + QuoteRedisConfig(password_) + "\nmasterauth " +
              QuoteRedisConfig(password_) + "\n";
    }
    WriteFile(node.dir + "/redis.conf", conf);
    chmod((node.dir + "/redis.conf").c_str(), 0600);
    Process::Options o;
    o.argv = {"/usr/bin/redis-server", node.dir + "/redis.conf"};
    o.stdoutPath = node.dir + "/redis.log";
    o.stderrPath = node.dir + "/redis.err";
    o.workDir = node.dir;
    node.process = Process(o);
    bool exited = false;
    Eventually(
        [&] {
          // Wait returns -1 only while the node lives. An exit is looked at before the port,
          // because a program that took the port would answer there in the node's place.
          exited = node.process.Wait(std::chrono::milliseconds(0)) != -1;
          return exited || WaitForPort(node.port, std::chrono::milliseconds(0));
        },
        kUpLimit);
    if (!exited && WaitForPort(node.port, std::chrono::milliseconds(0))) return;
    // Returns at once for a node that has exited; one that hangs is ended before its ports are
    // replaced.
    node.process.Stop();
  }
  throw std::runtime_error("a cluster node did not come up: " + ReadFile(node.dir + "/redis.log"));
}

RedisCluster::RedisCluster(std::string password) : password_(std::move(password)) {
  try {
    for (int i = 0; i < kNodes; ++i) {
      auto node = std::make_unique<Node>();
      node->dir = TempDir("morgenfeld-cluster");
      // Stored before it is started, so that stopAll finds its process and folder if startNode
      // throws.
      nodes_.push_back(std::move(node));
      startNode(*nodes_.back());
    }
    std::vector<std::string> create = {"--cluster", "create"};
    for (const auto& a : Addresses()) create.push_back(a);
    // One replica for each primary splits the six nodes into three primaries and three replicas.
    for (const char* w : {"--cluster-replicas", "1", "--cluster-yes", "--no-auth-warning"}) {
      create.emplace_back(w);
    }
    // The password reaches redis-cli through its environment (see RunRedisCli).
    Cli(Addresses().front(), create);
    // Agreement on the slots comes first, since the list of primaries is one node's view; then
    // each primary's replica must have caught up.
    auto ready = [this] {
      if (!settled()) return false;
      for (const auto& primary : Primaries()) {
        if (!Replicated(primary)) return false;
      }
      return true;
    };
    if (!Eventually(ready, kUpLimit)) throw std::runtime_error("the cluster did not settle");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the nodes are cleaned
    // up here.
    stopAll();
    throw;
  }
}

RedisCluster::~RedisCluster() { stopAll(); }

// Each process is stopped before its folder goes, so that it no longer writes there.
void RedisCluster::stopAll() {
  for (auto& node : nodes_) {
    // A frozen node would take SIGTERM only once it goes on.
    if (node->process.running()) kill(node->process.pid(), SIGCONT);
    node->process.Stop();
    RemoveTree(node->dir);
  }
  nodes_.clear();
}

// In the order the nodes were started, killed ones included.
std::vector<std::string> RedisCluster::Addresses() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) out.push_back(address(node->port));
  return out;
}

RedisCluster::Node& RedisCluster::nodeAt(const std::string& addr) {
  for (auto& node : nodes_) {
    if (address(node->port) == addr) return *node;
  }
  throw std::runtime_error("no cluster node at " + addr);
}

const RedisCluster::Node& RedisCluster::nodeAt(const std::string& addr) const {
  return const_cast<RedisCluster*>(this)->nodeAt(addr);
}

std::string RedisCluster::Cli(const std::string& addr,
                              const std::vector<std::string>& words) const {
  const Node& node = nodeAt(addr);
  return RunRedisCli(node.port, password_, words, node.dir);
}

// Skips a node that was killed, but a paused one still has its pid and counts as running, so
// resume it before asking the cluster anything.
std::string RedisCluster::liveAddress() const {
  for (const auto& node : nodes_) {
    if (node->process.running()) return address(node->port);
  }
  throw std::runtime_error("no cluster node is running");
}

// This is the view of one node, which may lag behind the others until settled() holds.
std::vector<std::string> RedisCluster::Primaries() const {
  std::vector<std::string> out;
  for (const auto& n : servingPrimaries(Cli(liveAddress(), {"CLUSTER", "NODES"}))) {
    out.push_back(n.addr);
  }
  return out;
}

// The server does the hashing, so hash tags count: "{u}a" and "{u}b" share a slot.
int RedisCluster::SlotOf(const std::string& key) const {
  return std::stoi(Cli(liveAddress(), {"CLUSTER", "KEYSLOT", key}));
}

std::string RedisCluster::NodeOf(const std::string& key) const {
  const int slot = SlotOf(key);
  for (const auto& n : servingPrimaries(Cli(liveAddress(), {"CLUSTER", "NODES"}))) {
    for (auto [first, last] : n.ranges) {
      if (slot >= first && slot <= last) return n.addr;
    }
  }
  throw std::runtime_error("no primary serves slot " + std::to_string(slot));
}

int64_t RedisCluster::DbSize(const std::string& addr) const {
  return std::stoll(Cli(addr, {"DBSIZE"}));
}

std::string RedisCluster::nodeId(const std::string& addr) const {
  return Cli(addr, {"CLUSTER", "MYID"});
}

// True when all running nodes report a healthy state, each replica is linked to its primary, and
// all views name the same primaries with the same ranges. One call is a snapshot, so callers poll
// it.
bool RedisCluster::settled() const {
  std::string agreed;
  bool first = true;
  int servedSlots = 0;
  for (const auto& node : nodes_) {
    if (!node->process.running()) continue;
    const std::string addr = address(node->port);
    if (Cli(addr, {"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
    const std::string nodes = Cli(addr, {"CLUSTER", "NODES"});
    // A replica counts once it has its primary's data, so that it can take over.
    if (nodes.find("myself,slave") != std::string::npos &&
        Cli(addr, {"INFO", "replication"}).find("master_link_status:up") == std::string::npos) {
      return false;
    }
    auto primaries = servingPrimaries(nodes);
    std::string view = summary(primaries);
    if (first) {
      // A primary that is failing or suspected to fail counts for none of its slots.
      for (const auto& p : primaries) {
        // Counted in the first view only, as the others must equal it. Three primaries with
        // 0-5460, 5461-10922 and 10923-16383 give 5461 + 5462 + 5461 = 16384, the number of slots
        // in a cluster.
        for (auto [from, to] : p.ranges) servedSlots += to - from + 1;
      }
      agreed = view;
      first = false;
    } else if (view != agreed) {
      return false;
    }
  }
  // `first` is still true when no node is running.
  if (first || servedSlots != 16384) return false;
  // After a kill, the killed primary must serve nothing any more.
  return killed_.empty() || agreed.find(killed_ + " ") == std::string::npos;
}

// Holds when the primary has exactly one replica, online and at the primary's own offset. Writes
// move that offset, so this is meant for a quiet cluster.
bool RedisCluster::Replicated(const std::string& primary) const {
  const std::string info = Cli(primary, {"INFO", "replication"});
  auto field = [&info](const std::string& name) {
    auto at = info.find(name);
    if (at == std::string::npos) return std::string();
    at += name.size();
    return info.substr(at, info.find_first_of(",\r\n", at) - at);
  };
  const std::string offset = field("master_repl_offset:");
  return field("connected_slaves:") == "1" && field(",state=") == "online" && !offset.empty() &&
         field(",offset=") == offset;
}

// A stopped process keeps its sockets, so clients wait for answers and are not refused. Expects a
// running node.
void RedisCluster::Pause(const std::string& addr) { kill(nodeAt(addr).process.pid(), SIGSTOP); }

void RedisCluster::Resume(const std::string& addr) { kill(nodeAt(addr).process.pid(), SIGCONT); }

void RedisCluster::KillPrimary(const std::string& addr) {
  // Stop also reaps the process, so liveAddress and settled pass over the node from here on.
  nodeAt(addr).process.Stop(SIGKILL);
  killed_ = addr;
}

void RedisCluster::WaitForFailover() {
  if (!Eventually([this] { return settled(); }, kFailoverLimit)) {
    throw std::runtime_error("no replica took over from " + killed_);
  }
}

void RedisCluster::BeginMigration(int slot, const std::string& from, const std::string& to) {
  const std::string s = std::to_string(slot);
  // The target is prepared first: once the source is migrating, it redirects clients to the target
  // for keys it no longer has, and the target must accept them by then.
  Cli(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", nodeId(from)});
  Cli(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", nodeId(to)});
}

// Moves up to `count` keys and returns how many, 0 when the slot is empty at `from`. Called
// between BeginMigration and FinishMigration, it leaves a slot half moved for a test.
int RedisCluster::MoveKeys(int slot, const std::string& from, const std::string& to, int count) {
  // MIGRATE would carry the password on redis-cli's command line, where any process sees it.
  if (!password_.empty()) {
    throw std::runtime_error("moving keys of a cluster with a password is not supported");
  }
  std::istringstream listed(
      Cli(from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(count)}));
  std::vector<std::string> keys;
  for (std::string key; std::getline(listed, key);) {
    if (!key.empty()) keys.push_back(key);
  }
  if (keys.empty()) return 0;
  const Node& target = nodeAt(to);
  std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(target.port), "", "0",
                                      "5000",    "KEYS"};
  migrate.insert(migrate.end(), keys.begin(), keys.end());
  // Any other reply throws, also NOKEY, which redis gives when none of the listed keys exist any
  // more.
  if (Cli(from, migrate) != "OK") throw std::runtime_error("MIGRATE failed");
  return static_cast<int>(keys.size());
}

void RedisCluster::FinishMigration(int slot, const std::string& from, const std::string& to) {
  // Ends on an empty batch: 250 keys take calls that move 100, 100, 50 and 0. The source must be
  // empty before the slot changes hands.
  while (MoveKeys(slot, from, to, kMigrateBatch) > 0) {
  }
  const std::string s = std::to_string(slot);
  const std::string id = nodeId(to);
  // The new owner first, so that the cluster never holds the slot nowhere.
  Cli(to, {"CLUSTER", "SETSLOT", s, "NODE", id});
  Cli(from, {"CLUSTER", "SETSLOT", s, "NODE", id});
  for (const auto& primary : Primaries()) {
    // Telling the other primaries directly spares waiting for the news to spread between nodes;
    // replicas still learn it that way, which settled() waits for.
    if (primary != to && primary != from) Cli(primary, {"CLUSTER", "SETSLOT", s, "NODE", id});
  }
  if (!Eventually([this] { return settled(); }, kUpLimit)) {
    throw std::runtime_error("the cluster did not settle after a migration");
  }
}

void RedisCluster::MigrateSlot(int slot, const std::string& from, const std::string& to) {
  BeginMigration(slot, from, to);
  FinishMigration(slot, from, to);
}

}  // namespace morgenfeld::testsupport
