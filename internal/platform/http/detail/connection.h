// The connections of the server: each one read, served and written on the loop it was handed
// to, its handlers run as tasks on that loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

#include "internal/platform/http/detail/header_budget.h"
#include "internal/platform/http/http.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http::detail {

// What every connection of one server shares. Outlives the loops that serve the connections.
struct Config {
  Handler handler;
  Timeouts timeouts;
  Limits limits;
  // The connections open now: raised when one is accepted, lowered when it closes.
  std::atomic<int64_t>& open;
  // Of limits.headerBudget: what the headers being read hold beyond their first read.
  HeaderBudget& headerBudget;
};

// Serves `socket`, which belongs to `loop`'s context, on that loop until either side ends the
// connection or a deadline of `config.timeouts` passes: requests are read one after another
// (pipelined ones in order), each handler runs as a task of its own on `loop` with a request
// context that is cancelled when the peer goes or the write deadline passes, and the responses
// are written in order. A header longer than `config.limits.header` gets 431, one that needs more
// of `config.headerBudget` than is left gets 503. Failures end only this connection; a bad request
// is answered with a plain-text 400, 413, 431, 503 or 505 before the close, and an exception
// escaping the handler is logged ("http: panic serving"). Thread-safe.
void ServeConnection(task::Loop& loop, const Config& config, boost::asio::ip::tcp::socket socket);

// Drains the connections of `loop`: closes at once those that wait for a request of which no
// byte has arrived, and those handed to it afterwards as they arrive; lets the others finish
// the request they read or serve, with "Connection: close" on a response whose head has not gone
// out, and then close; starts no further request on any of them. Calls `done`, unless it is
// empty, on the loop's thread once no connection of `loop` is open and no handler of it runs (at
// once when none is); the first of these calls for a loop brings it, later ones an empty one.
// Thread-safe.
void DrainConnections(task::Loop& loop, std::function<void()> done);

// Closes every connection of `loop` at once, and those handed to it afterwards as they arrive;
// handlers still running see their writes fail and their contexts cancelled. Calls `done` as
// DrainConnections does, once those handlers have returned. Thread-safe.
void CloseConnections(task::Loop& loop, std::function<void()> done);

}  // namespace morgenfeld::platform::http::detail
