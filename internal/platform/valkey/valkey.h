// A Valkey (RESP) client: commands as lists of words, replies read as bytes, text or scan pages.
// One Client is shared by all threads; concurrent commands are pipelined over a few connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

struct redisReply;

namespace morgenfeld::platform::valkey {

using errors::Error;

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

  // The transport error or the server's error reply; empty when a reply arrived that is not an
  // error.
  Error Err() const;
  // The bytes of a bulk or simple string reply. ErrNil for a nil reply; an error for an error
  // reply, a transport failure or any other reply type.
  std::pair<std::string, Error> AsBytes() const;
  // The same as AsBytes, for replies that carry text.
  std::pair<std::string, Error> AsText() const;
  // The value of an integer reply; an error otherwise.
  std::pair<int64_t, Error> AsInt64() const;
  // A SCAN reply: the next cursor and the keys of this page; `err` is set when the reply is not a
  // two-element array of a numeric cursor and a list of strings.
  ScanPage AsScan() const;

 private:
  friend class Connection;
  explicit Reply(std::shared_ptr<const redisReply> reply) : reply_(std::move(reply)) {}

  std::shared_ptr<const redisReply> reply_;
  Error err_;
};

struct Options {
  // "host:port" (IPv6 hosts in brackets); the first one that accepts a connection is used.
  std::vector<std::string> addresses;
  // Sent with AUTH on every new connection when set; never logged or put into an error text.
  std::string password;
  // Limit for establishing one TCP connection.
  std::chrono::milliseconds connectTimeout{2000};
  // A connection on which replies are due but nothing arrives for this long is dropped and its
  // pending commands fail; later commands reconnect.
  std::chrono::milliseconds readTimeout{5000};
  // After a failed attempt to connect, calls fail with its error for this long before the next
  // attempt.
  std::chrono::milliseconds redialPause{500};
  // Connections that commands are spread over.
  int connections = 2;
  // On: commands from concurrent callers share a connection and are written in batches. Off: a
  // connection carries one command at a time and the callers on it take turns.
  bool pipelining = true;
};

class Client {
 public:
  // Connects at once (one connection, AUTH when a password is set, PING otherwise), so that an
  // unreachable server or a refused password is an error here, with a text like
  // "dial tcp 127.0.0.1:6379: connect: connection refused" or the server's WRONGPASS answer.
  static std::pair<std::shared_ptr<Client>, Error> New(Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and waits for its reply. Transport failures come back as a Reply holding
  // the error; a broken connection is replaced by a new one on a later call. Safe from many
  // threads at once.
  Reply Do(const std::vector<std::string>& words) const;

 private:
  class Slot;

  explicit Client(Options options);

  Options options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::atomic<uint64_t> next_{0};
};

}  // namespace morgenfeld::platform::valkey
