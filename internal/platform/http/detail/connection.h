// The connections of the server: each one read, served and written on the loop it was handed
// to, its handlers run as tasks on that loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "internal/platform/http/http.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http::detail {

// What every connection of one server shares. Outlives the loops that serve the connections.
struct Config {
  Handler handler;
  Timeouts timeouts;
};

// Serves `socket`, which belongs to `loop`'s context, on that loop until either side ends the
// connection or a deadline of `config.timeouts` passes: requests are read one after another
// (pipelined ones in order), each handler runs as a task of its own on `loop` with a request
// context that is cancelled when the peer goes or the write deadline passes, and the responses
// are written in order. Failures end only this connection; a bad request is answered with a
// plain-text 400, 413, 431 or 505 before the close, and an exception escaping the handler is
// logged ("http: panic serving"). Thread-safe.
void ServeConnection(task::Loop& loop, const Config& config, boost::asio::ip::tcp::socket socket);

// Closes every connection of `loop` at once, and those handed to it afterwards as they arrive;
// releases the loop (Loop::Release) once no handler of this server runs on it any longer.
// Handlers still running see their writes fail. Thread-safe.
void CloseConnections(task::Loop& loop);

}  // namespace morgenfeld::platform::http::detail
