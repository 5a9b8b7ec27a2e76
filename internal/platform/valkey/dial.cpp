/*
 * Opens a connection to a server and greets it, in a task that waits without blocking its loop.
 * Dial goes through the configured addresses; for each one dialAddress splits it, looks up the
 * host, connects and sends the greeting. Every asynchronous step goes through await, which sets a
 * timer against it. Lookup and connects share one deadline from connectTimeout, the greeting has
 * another from replyTimeout, and the stalled flag of the result tells a deadline that ran out from
 * other failures. AppendCommand and the error texts also serve the connection once it is up.
 */
#include "internal/platform/valkey/dial.h"

#include <hiredis/hiredis.h>
#include <netdb.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/reader.h"

namespace morgenfeld::platform::valkey {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// strerror in the lower-case form the rest of the error text uses.
std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string reason(const error_code& ec) {
  // Codes of the system category are errno values; those of other categories have meaning only to
  // their own message().
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

// Asio folds the resolver's codes into its own; these are the ones it keeps apart, in the words
// of the C library.
std::string lookupReason(const error_code& ec) {
  if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  if (ec == asio::error::service_not_found) return gai_strerror(EAI_SERVICE);
  return ec.message();
}

// One asynchronous step, ended once: by the operation's handler or by its deadline.
struct Step {
  task::Event done;
  error_code ec;
  size_t bytes = 0;
  bool finished = false;
  bool timedOut = false;

  void Finish(const error_code& e, size_t n = 0) {
    // The handler and the deadline may both get here. The first one wins, so the result is not
    // overwritten and the waiter is woken once.
    if (finished) return;
    finished = true;
    ec = e;
    bytes = n;
    done.Notify();
  }
};

// Starts `start(step)` and waits in the calling task until the step is finished. When `deadline`
// comes first, `onDeadline(step)` ends it: it cancels the operation, whose handler then finishes
// the step (so that no buffer is still in use when the caller goes on), or finishes it at once.
template <class Start, class OnDeadline>
std::shared_ptr<Step> await(asio::io_context& ioc, Clock::time_point deadline, Start&& start,
                            OnDeadline onDeadline) {
  // Shared with the handlers, because the timer's handler, or a lookup's after its deadline, can
  // run when await has already returned.
  auto step = std::make_shared<Step>();
  asio::steady_timer timer(ioc, deadline);
  timer.async_wait([step, onDeadline](const error_code& ec) mutable {
    // Leaving await destroys the timer, which ends the wait with an error. A timer that had
    // already run out by then finds the step finished, and so leaves the caller's objects alone.
    if (ec || step->finished) return;
    // Callers test timedOut before ec: after a cancel, ec holds the abort, or even success if the
    // operation had completed just before.
    step->timedOut = true;
    onDeadline(*step);
  });
  start(step);
  step->done.Wait();
  return step;
}

// The handler of the cancelled operation still runs and finishes the step. The socket is captured
// by reference, so it must outlive the await that uses this.
auto cancelling(tcp::socket& socket) {
  return [&socket](Step&) {
    error_code ignored;
    socket.cancel(ignored);
  };
}

struct Endpoints {
  std::vector<tcp::endpoint> list;
  Error err;
  bool stalled = false;
};

// The endpoints of `hp`. A numeric address needs no lookup; a name is looked up on Asio's
// resolver thread, so that the loop goes on meanwhile.
Endpoints lookup(asio::io_context& ioc, const HostPort& hp, const std::string& address,
                 Clock::time_point deadline) {
  error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  uint16_t port = 0;
  auto [end, portErr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (!ec && portErr == std::errc() && end == hp.port.data() + hp.port.size()) {
    return {{tcp::endpoint(ip, port)}, {}};
  }
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type results;
  auto step = await(
      ioc, deadline,
      [&](const std::shared_ptr<Step>& s) {
        resolver.async_resolve(hp.host, hp.port,
                               [s, &results](const error_code& e, tcp::resolver::results_type r) {
                                 // After the deadline lookup may have returned and its results be
                                 // gone, so a late handler must not write to them.
                                 if (!s->finished) results = std::move(r);
                                 s->Finish(e);
                               });
      },
      // The lookup itself cannot be stopped; the caller stops waiting for it.
      [](Step& s) { s.Finish(asio::error::timed_out); });
  if (step->timedOut) {
    return {{}, errors::New(fmt::format("dial tcp {}: i/o timeout", address)), true};
  }
  if (step->ec) {
    return {{},
            errors::New(fmt::format("dial tcp: lookup {}: {}", hp.host, lookupReason(step->ec)))};
  }
  Endpoints found;
  for (const auto& entry : results) found.list.push_back(entry.endpoint());
  return found;
}

// The greeting: AUTH or PING, and its whole answer within replyTimeout.
Error greet(asio::io_context& ioc, tcp::socket& socket, const std::string& peer,
            const Options& options, bool& stalled) {
  // One deadline for the write and all reads together, so an answer that trickles in cannot extend
  // it.
  auto deadline = Clock::now() + options.replyTimeout;
  std::string command;
  if (options.password.empty()) {
    AppendCommand(command, std::initializer_list<std::string_view>{"PING"});
  } else {
    AppendCommand(command, std::initializer_list<std::string_view>{"AUTH", options.password});
  }
  auto wrote = await(
      ioc, deadline,
      [&](const std::shared_ptr<Step>& s) {
        asio::async_write(socket, asio::buffer(command),
                          [s](const error_code& e, size_t n) { s->Finish(e, n); });
      },
      cancelling(socket));
  stalled = wrote->timedOut;
  if (wrote->timedOut) return TimeoutError("write", peer);
  if (wrote->ec) return TransportError("write", peer, wrote->ec);

  // Serves the greeting alone; the connection makes a new reader later. One command was sent, so
  // one reply is awaited.
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(NewReader(), redisReaderFree);
  std::array<char, 4096> buf;
  while (true) {
    // A null reply means that more bytes are needed, as on the first pass, when nothing has been
    // read yet.
    void* reply = nullptr;
    if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK) {
      return errors::New(fmt::format("valkey: protocol error: {}", reader->errstr));
    }
    if (reply != nullptr) {
      std::unique_ptr<redisReply, void (*)(void*)> r(static_cast<redisReply*>(reply),
                                                     freeReplyObject);
      // An error reply fails the dial, for instance a refused password; a reply of another type
      // counts as success.
      if (r->type == REDIS_REPLY_ERROR)
        return errors::Make<ReplyError>(std::string(r->str, r->len));
      return {};
    }
    auto got = await(
        ioc, deadline,
        [&](const std::shared_ptr<Step>& s) {
          socket.async_read_some(asio::buffer(buf),
                                 [s](const error_code& e, size_t n) { s->Finish(e, n); });
        },
        cancelling(socket));
    stalled = got->timedOut;
    if (got->timedOut) return TimeoutError("read", peer);
    if (got->ec) return TransportError("read", peer, got->ec);
    redisReaderFeed(reader.get(), buf.data(), got->bytes);
  }
}

Dialled dialAddress(asio::io_context& ioc, const std::string& address, const Options& options) {
  Dialled d{tcp::socket(ioc), address, {}, false};
  auto [hp, splitErr] = SplitAddress(address);
  if (splitErr) {
    d.err = splitErr;
    return d;
  }
  // Shared by the lookup and all endpoints: with a timeout of 2 s, a lookup of 1.5 s leaves 500 ms
  // for every connect together.
  auto deadline = Clock::now() + options.connectTimeout;
  Endpoints endpoints = lookup(ioc, hp, address, deadline);
  if (endpoints.err) {
    d.err = endpoints.err;
    d.stalled = endpoints.stalled;
    return d;
  }
  // Reported as it is if the lookup gave no endpoints.
  error_code last = asio::error::connection_refused;
  error_code ignoredClose;
  bool connected = false;
  for (const auto& endpoint : endpoints.list) {
    error_code ec;
    // A fresh socket each time, since the endpoints may mix IPv4 and IPv6 and a failed attempt
    // leaves the old one open.
    d.socket = tcp::socket(ioc);
    if (d.socket.open(endpoint.protocol(), ec)) {
      last = ec;
      continue;
    }
    auto step = await(
        ioc, deadline,
        [&](const std::shared_ptr<Step>& s) {
          d.socket.async_connect(endpoint, [s](const error_code& e) { s->Finish(e); });
        },
        cancelling(d.socket));
    // The remaining endpoints are not tried, as the deadline they share has passed.
    if (step->timedOut) {
      d.socket.close(ignoredClose);
      d.err = errors::New(fmt::format("dial tcp {}: i/o timeout", address));
      d.stalled = true;
      return d;
    }
    if (!step->ec) {
      connected = true;
      break;
    }
    last = step->ec;
  }
  if (!connected) {
    // Dial takes an open socket as the sign that a server accepted the connection, so a failed
    // connect must close it for the next address to be tried.
    d.socket.close(ignoredClose);
    d.err = errors::New(fmt::format("dial tcp {}: connect: {}", address, reason(last)));
    return d;
  }
  error_code ignored;
  // Without this, Nagle's algorithm could hold back a small command until earlier data is
  // acknowledged.
  d.socket.set_option(tcp::no_delay(true), ignored);
  // The socket stays open when the greeting fails, which makes Dial stop at this address.
  d.err = greet(ioc, d.socket, address, options, d.stalled);
  return d;
}

}  // namespace

Dialled Dial(asio::io_context& ioc, const Options& options) {
  if (options.addresses.empty()) {
    return {tcp::socket(ioc), {}, errors::New("valkey: no address given"), false};
  }
  Dialled d{tcp::socket(ioc), {}, {}, false};
  // Each address gets a connectTimeout of its own, so three unreachable ones at 1 s can take 3 s.
  // If all fail, the error of the last is returned.
  for (const auto& address : options.addresses) {
    d = dialAddress(ioc, address, options);
    // Only a failed lookup or connect (which leaves the socket closed) tries the next address; a
    // server that took the connection has the last word.
    if (!d.err || d.socket.is_open()) return d;
  }
  return d;
}

// Appends to what out already holds, so several commands can leave in one write. GET k adds *2,
// $3, GET, $1 and k, each ended by CRLF.
void AppendCommand(std::string& out, std::span<const std::string_view> words) {
  // hiredis's sds formatter, which counts the length first and writes without printf.
  constexpr size_t kOnStack = 8;
  std::array<const char*, kOnStack> argvOnStack;
  std::array<size_t, kOnStack> lensOnStack;
  std::vector<const char*> argvOnHeap;
  std::vector<size_t> lensOnHeap;
  const char** argv = argvOnStack.data();
  size_t* lens = lensOnStack.data();
  // Up to eight words need no heap for the two arrays; nine or more switch both pointers to the
  // vectors.
  if (words.size() > kOnStack) {
    argvOnHeap.resize(words.size());
    lensOnHeap.resize(words.size());
    argv = argvOnHeap.data();
    lens = lensOnHeap.data();
  }
  for (size_t i = 0; i < words.size(); ++i) {
    argv[i] = words[i].data();
    // Explicit lengths let a word contain zero bytes and spare it a terminator, which a
    // string_view does not promise.
    lens[i] = words[i].size();
  }
  sds cmd = nullptr;
  const int len = redisFormatSdsCommandArgv(&cmd, static_cast<int>(words.size()), argv, lens);
  if (len < 0) throw std::bad_alloc();
  out.append(cmd, static_cast<size_t>(len));
  redisFreeSdsCommand(cmd);
}

Error TimeoutError(const char* op, const std::string& peer) {
  return errors::New(fmt::format("{} tcp {}: i/o timeout", op, peer));
}

Error TransportError(const char* op, const std::string& peer, const error_code& ec) {
  // The peer closed the connection; the short EOF replaces Asio's own wording.
  if (ec == asio::error::eof) return errors::New(fmt::format("{} tcp {}: EOF", op, peer));
  return errors::New(fmt::format("{} tcp {}: {}", op, peer, reason(ec)));
}

Result<HostPort> SplitAddress(const std::string& address) {
  // The last colon separates the port, because an IPv6 host has colons itself: [::1]:6379 gives
  // host ::1 and port 6379.
  auto colon = address.rfind(':');
  // An address ending in a colon is refused like one without any; an empty host, as in :6379,
  // passes.
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return errors::New(fmt::format("address {}: missing port in address", address));
  }
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  return hp;
}

}  // namespace morgenfeld::platform::valkey
