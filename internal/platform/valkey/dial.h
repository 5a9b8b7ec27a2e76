// Opening one connection: lookup, connect and greeting, each within its deadline. Used by the
// loops' connections and by the background check of a client that bypasses its server; not part
// of the package's interface.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <span>
#include <string>
#include <string_view>

#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::valkey {

// A connection whose greeting the server accepted, or why there is none.
struct Dialled {
  boost::asio::ip::tcp::socket socket;
  // The address it was dialled as ("host:port"), for error texts.
  std::string peer;
  Error err;
  // Whether the failure was a missed deadline (a server that accepts but does not answer, or a
  // connect that ran out) rather than a refusal.
  bool stalled = false;
};

// Dials the addresses of `options` in turn until one accepts, then sends AUTH with the password
// (PING without one) and checks the answer. Each address gets connectTimeout for its lookup and
// connect; the greeting gets replyTimeout for its whole answer. Must run in a task of the loop
// whose context `ioc` is. Errors read "dial tcp ADDR: connect: connection refused",
// "dial tcp ADDR: i/o timeout", "read tcp ADDR: i/o timeout", or are the server's own answer
// (WRONGPASS ...); none holds the password.
Dialled Dial(boost::asio::io_context& ioc, const Options& options);

// The host (without the brackets of an IPv6 address) and the port of "host:port".
struct HostPort {
  std::string host;
  std::string port;
};
// The parts of `address`, or "address ADDR: missing port in address".
Result<HostPort> SplitAddress(const std::string& address);

// Appends the command, given as its words, to `out` in the wire format.
void AppendCommand(std::string& out, std::span<const std::string_view> words);

// Errors of an open connection to `peer`, in the form of Dial's: "read tcp ADDR: i/o timeout",
// "read tcp ADDR: EOF", "write tcp ADDR: broken pipe".
Error TimeoutError(const char* op, const std::string& peer);
Error TransportError(const char* op, const std::string& peer, const boost::system::error_code& ec);

}  // namespace morgenfeld::platform::valkey
