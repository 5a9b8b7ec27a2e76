// A Valkey (RESP) client: commands as lists of words, replies read as bytes, text or scan pages.
// One Client is shared by all threads and tasks; each event loop pipelines its commands over a
// connection of its own, and every reply has a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

struct redisReply;

namespace morgenfeld::platform::task {
class Thread;
}  // namespace morgenfeld::platform::task

namespace morgenfeld::platform::valkey {

using errors::Error;
using errors::Result;

// The reply for a key that does not exist, recognised with IsNil.
inline const Error ErrNil = errors::New("valkey nil message");

// Whether err is (or wraps) the nil reply.
bool IsNil(const Error& err);

// An error reply of the server, such as "WRONGTYPE Operation against a key holding the wrong kind
// of value"; its text is the server's.
class ReplyError final : public errors::Detail {
 public:
  explicit ReplyError(std::string text) : text(std::move(text)) {}
  std::string Message() const override { return text; }

  std::string text;
};

// One page of a SCAN.
struct ScanPage {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
  Error err;
};

// The answer to one command: a server reply or the error that kept it from arriving. Cheap to
// copy; immutable, so it may be read from many threads.
class Reply {
 public:
  Reply() = default;
  // A reply that holds only `err` (for transport failures, and for test doubles).
  static Reply FromError(Error err);
  // A reply as the reply reader completed it; null stands for no reply.
  explicit Reply(std::shared_ptr<const redisReply> reply) : reply_(std::move(reply)) {}
  // An integer reply of `value`, as a command whose replies are summed answers.
  static Reply FromInteger(int64_t value);
  // A SCAN reply of `cursor` and `keys`, which AsScan reads back.
  static Reply FromScan(uint64_t cursor, std::span<const std::string> keys);

  // The reply as the reader completed it; null for a transport failure.
  const redisReply* Raw() const { return reply_.get(); }

  // The transport error or the server's error reply; empty when a reply arrived that is not an
  // error.
  Error Err() const;
  // The bytes of a bulk or simple string reply. ErrNil for a nil reply; an error for an error
  // reply, a transport failure or any other reply type.
  Result<std::string> AsBytes() const;
  // The same bytes as AsBytes, seen where the reply holds them: valid while this Reply or a copy
  // of it lives.
  Result<std::string_view> AsView() const;
  // The same as AsBytes, for replies that carry text.
  Result<std::string> AsText() const;
  // The value of an integer reply; an error otherwise.
  Result<int64_t> AsInt64() const;
  // A SCAN reply: the next cursor and the keys of this page; `err` is set when the reply is not a
  // two-element array of a numeric cursor and a list of strings.
  ScanPage AsScan() const;

 private:
  std::shared_ptr<const redisReply> reply_;
  Error err_;
};

struct Options {
  // "host:port" (IPv6 hosts in brackets); the first one that accepts a connection is used. With
  // several, they may be the nodes of a cluster (see Client::New).
  std::vector<std::string> addresses;
  // Sent with AUTH on every new connection when set; never logged or put into an error text.
  std::string password;
  // Limit for looking up and connecting one address, at start and for every later dial. A dial
  // that runs out of it counts as a missed reply deadline (see replyTimeout).
  std::chrono::milliseconds connectTimeout{1000};
  // Limit from sending a command (or a new connection's AUTH or PING) to the end of its reply.
  // A command is sent in the turn of the event loop that issued it, or once its connection's
  // dial is done. A reply that misses the limit fails with a time-out, so do all others waiting
  // on its connection, which is dropped, and the client bypasses the server for `backoff`.
  std::chrono::milliseconds replyTimeout{200};
  // How long calls fail at once after a missed deadline. Afterwards they go on failing at once
  // while one check in the background (a dial and AUTH or PING, within the limits above) finds
  // out whether the server answers again; once it does, the server is used again.
  std::chrono::milliseconds backoff{1000};
  // After a dial failed otherwise (refused, say, or its password), calls that would dial fail
  // with its error for this long instead.
  std::chrono::milliseconds redialPause{500};
};

class ClientState;
class Cluster;
struct Shard;
using SlotMap = std::vector<Shard>;

// A client of one server, or of a cluster's primaries, shared by all threads and tasks. Inside a
// task, a call uses the connection of the task's own event loop (each loop gets one when it first
// calls), so that a call costs no hand-off to another thread; the commands a loop issues in one
// turn leave in one write. Outside any task, a call runs on a thread the client owns, and the
// caller blocks.
class Client {
 public:
  // Connects at once (AUTH when a password is set, PING otherwise), so that an unreachable
  // server or a refused password is an error here, with a text like
  // "dial tcp 127.0.0.1:6379: connect: connection refused" or the server's WRONGPASS answer.
  // With several addresses, the first that accepts is asked for the cluster's slot map; a server
  // without cluster support is then used as with one, and a cluster's commands go to the primary
  // of each key's slot (see cluster.h). With one address no cluster command is sent unless the
  // server redirects a command (MOVED or ASK), as only a cluster node does: then the slot map is
  // read from it once, and the client routes by it from then on.
  static Result<std::shared_ptr<Client>> New(Options options);

  // Closes the connections, each on its own loop; loops may go on running. No call may be under
  // way.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and waits for its reply (suspending the calling task, or blocking a thread
  // outside any task). Transport failures, missed deadlines and a bypassed server come back as a
  // Reply holding the error; a broken connection is dialled again by a later call. Safe from
  // many threads and tasks at once; not from a handler of an event loop outside a task.
  Reply Do(std::span<const std::string_view> words) const;
  Reply Do(std::initializer_list<std::string_view> words) const {
    return Do(std::span<const std::string_view>(words.begin(), words.size()));
  }

  // Whether the client routes by a cluster's slot map (several addresses that are cluster nodes).
  bool IsCluster() const;
  // The addresses ("host:port") of the primaries in the current slot map, sorted by their first
  // slot; for a single-server client, its one address list as given. Thread-safe; no call.
  std::vector<std::string> Primaries() const;

 private:
  explicit Client(Options options);

  // Routes by `map` from now on.
  void becomeCluster(SlotMap map) const;
  // Sends the command to the cluster's node of its slot, or to the single server.
  Reply route(std::span<const std::string_view> words) const;
  // After the single server redirected the command (`reply`): the client becomes a cluster's.
  Reply redirectedOnce(std::span<const std::string_view> words, Reply reply) const;

  std::shared_ptr<ClientState> state_;
  std::unique_ptr<task::Thread> thread_;
  // Set once the client routes by a cluster's slot map (then state_ served only to find it), and
  // never unset; owned_ keeps it.
  mutable std::shared_ptr<Cluster> owned_;
  mutable std::atomic<Cluster*> cluster_{nullptr};
  mutable std::atomic<bool> becoming_{false};
};

}  // namespace morgenfeld::platform::valkey
