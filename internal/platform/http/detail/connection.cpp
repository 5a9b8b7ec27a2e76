#include "internal/platform/http/detail/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/context/detail/exception.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "internal/platform/http/detail/connection_impl.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing connection drains what the peer still sends, so that the kernel does not
// answer unread data with a reset that would destroy the response in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);

// How much the first read of a request asks for. Every connection may hold this much of a
// header; only what a longer header needs beyond it comes out of the server's header budget, so
// that a flood of long headers leaves room for the requests of ordinary visitors, which fit into
// it (a browser's are about 600 bytes, and about 4 KiB more for each full-size cookie).
constexpr size_t kRequestRead = 4096;

constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";

// The part of a buffer of `capacity` bytes that the header budget pays for.
size_t BeyondFirstRead(size_t capacity) {
  return capacity > kRequestRead ? capacity - kRequestRead : 0;
}

std::string FormatRemote(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

Connection::Connection(tcp::socket socket, task::Loop& loop, const Config& config)
    : socket_(std::move(socket)), loop_(loop), config_(config) {
  config_.open.fetch_add(1, std::memory_order_relaxed);
  deadline_.owner = this;
  writeDeadline_.owner = this;
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = FormatRemote(ep);
}

Connection::~Connection() {
  if (phase_ != Phase::Closed) config_.open.fetch_sub(1, std::memory_order_relaxed);
  if (headerRoom_ > 0) config_.headerBudget.Give(headerRoom_);
  if (deadline_.set()) shard_->deadlines.Clear(deadline_);
  if (writeDeadline_.set()) shard_->deadlines.Clear(writeDeadline_);
  Unlink();
}

void Connection::Start() {
  shard_ = &Shard::Of(loop_);
  // A drained server takes no request on a connection that has not sent one.
  if (shard_->closing || shard_->draining) return Close();
  Link();
  // Writes are tried at once and must not wait when the socket is full.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // The first request is timed from the moment the connection was accepted.
  phase_ = Phase::Reading;
  Arm(deadline_, config_.timeouts.read);
  StartParse();
}

void Connection::Close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  config_.open.fetch_sub(1, std::memory_order_relaxed);
  error_code ignored;
  socket_.close(ignored);
  // The buffer goes with the connection, once the read it may lend itself to has been aborted.
  if (headerRoom_ > 0) config_.headerBudget.Give(std::exchange(headerRoom_, 0));
  shard_->deadlines.Clear(deadline_);
  shard_->deadlines.Clear(writeDeadline_);
  if (cancel_) cancel_();
  Unlink();
  shard_->CheckDone();
}

void Connection::Drain() {
  const bool waiting =
      phase_ == Phase::Idle || (phase_ == Phase::Reading && !parser_ && buffer_.size() == 0);
  if (waiting) Close();
}

void Connection::OnDeadline(Deadlines::Entry& e) {
  auto self = shared_from_this();
  if (&e == &writeDeadline_ && cancel_) cancel_();
  Close();
}

error_code Connection::Send(std::span<const asio::const_buffer> bytes) {
  if (phase_ == Phase::Closed) return asio::error::not_connected;
  responseStarted_ = true;
  // Whoever has the response can find the lines the request logged before it.
  platform::log::FlushHeld();
  task::Event written;
  error_code result;
  asio::async_write(socket_, bytes, [&written, &result](error_code ec, size_t) {
    result = ec;
    written.Notify();
  });
  written.Wait();
  return result;
}

void Connection::Link() {
  nextOpen_ = shard_->open;
  if (nextOpen_ != nullptr) nextOpen_->prevOpen_ = this;
  shard_->open = this;
  linked_ = true;
}

void Connection::Unlink() {
  if (!linked_) return;
  (prevOpen_ != nullptr ? prevOpen_->nextOpen_ : shard_->open) = nextOpen_;
  if (nextOpen_ != nullptr) nextOpen_->prevOpen_ = prevOpen_;
  prevOpen_ = nextOpen_ = nullptr;
  linked_ = false;
}

void Connection::SendFinal(Final final) {
  if (phase_ == Phase::Closed) return;
  head_ = std::move(final.head);
  body_ = std::move(final.body);
  keep_ = std::move(final.keep);
  const std::string_view bodyBytes = body_.empty() ? final.lasting : std::string_view(body_);
  closeAfter_ = final.close;
  // As in Send: the lines the request logged go out ahead of its response.
  platform::log::FlushHeld();
  // Most responses fit into the socket at once: try that first, without a trip through the
  // loop.
  std::array<asio::const_buffer, 4> buffers{
      asio::buffer(final.lead[0].data(), final.lead[0].size()),
      asio::buffer(final.lead[1].data(), final.lead[1].size()), asio::buffer(head_),
      asio::buffer(bodyBytes.data(), bodyBytes.size())};
  const size_t total = asio::buffer_size(buffers);
  error_code ec;
  size_t n = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return OnFinalWritten(ec);
  if (n == total) {
    // A pipelined request waits in the buffer: go on from the loop, so that a long pipeline
    // does not nest ever deeper on this stack, and so that its task starts from the loop.
    if (buffer_.size() > 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnFinalWritten({}); });
      return;
    }
    return OnFinalWritten({});
  }
  for (asio::const_buffer& b : buffers) {
    const size_t sent = std::min(n, b.size());
    b += sent;
    n -= sent;
  }
  asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, size_t) {
    self->OnFinalWritten(ec);
  });
}

void Connection::StartParse() {
  // Line ends ahead of a request line are skipped (RFC 9112, section 2.2): old clients send one
  // after a body. The parser starts with the first byte of the request itself.
  while (buffer_.size() > 0) {
    const char first = *static_cast<const char*>(buffer_.cdata().data());
    if (first != '\r' && first != '\n') break;
    buffer_.consume(1);
  }
  if (buffer_.size() == 0) return ReadRequest(kRequestRead, &Connection::StartParse);
  parser_.emplace(config_.limits.header);
  headerTaken_ = 0;
  ParseHeader();
}

// Hands the buffered bytes to the parser and reads more until the header is complete. Beast takes
// the fields as they come until the first one that is not whole, and from then on waits for the
// rest of the header at once; so the buffer grows to what is left of it, by doubling, each step
// paid for from the header budget first.
void Connection::ParseHeader() {
  // A header that is already in the buffer needs no trip through the loop.
  error_code ec;
  const size_t taken = parser_->put(buffer_.data(), ec);
  buffer_.consume(taken);
  headerTaken_ += taken;
  if (ec != bhttp::error::need_more) return OnHeader(ec);
  const size_t limit = config_.limits.header;
  const size_t room = headerTaken_ < limit ? limit - headerTaken_ : 0;
  if (buffer_.size() >= room) return Reject(kTooLarge);
  if (buffer_.size() == buffer_.capacity() && !GrowForHeader(room)) {
    return Reject("503 Service Unavailable");
  }
  ReadRequest(std::min(buffer_.capacity(), room) - buffer_.size(), &Connection::ParseHeader);
}

// Reads up to `n` more bytes of the request into the buffer and goes on with `next`; a failed
// read, the peer's end included, closes the connection.
void Connection::ReadRequest(size_t n, void (Connection::*next)()) {
  socket_.async_read_some(buffer_.prepare(n),
                          [self = shared_from_this(), next](error_code ec, size_t got) {
                            if (self->phase_ == Phase::Closed) return;
                            if (ec) return self->Close();
                            self->buffer_.commit(got);
                            (self.get()->*next)();
                          });
}

// Doubles the full buffer, to no more than `most` bytes; false, leaving it as it is, when the
// header budget cannot pay for that.
bool Connection::GrowForHeader(size_t most) {
  const size_t before = buffer_.capacity();
  const size_t after = std::min(most, std::max(kRequestRead, 2 * before));
  const size_t cost = BeyondFirstRead(after) - BeyondFirstRead(before);
  if (cost > 0 && !config_.headerBudget.Take(cost)) return false;
  headerRoom_ += cost;
  // A buffer of exactly the size paid for, where the buffer's own growth might take more.
  boost::beast::flat_buffer grown;
  grown.reserve(after);
  grown.commit(asio::buffer_copy(grown.prepare(buffer_.size()), buffer_.data()));
  buffer_ = std::move(grown);
  return true;
}

// Gives back what the header took of the budget, and the memory with it: a long header's buffer
// is not kept for the requests that follow. Only while no read is under way.
void Connection::ReleaseHeaderRoom() {
  if (headerRoom_ == 0) return;
  buffer_.shrink_to_fit();
  config_.headerBudget.Give(std::exchange(headerRoom_, 0));
}

void Connection::OnHeader(error_code ec) {
  if (phase_ == Phase::Closed) return;
  if (ec) return OnReadError(ec);
  headerEnd_ = Clock::now();
  if (!internal::ParseTarget(parser_->req.target, *parser_->req.url) ||
      !SoundlyFramed(parser_->req, parser_->version)) {
    return Reject("400 Bad Request");
  }
  expectContinue_ = !parser_->is_done() && parser_->version >= 11 &&
                    internal::HasToken(parser_->req.header.Get("Expect"), "100-continue");
  Dispatch();
}

void Connection::OnReadError(error_code ec) {
  if (ec == bhttp::error::header_limit) {
    // Short of the limit, only the buffer Beast folds continued lines into runs out: that is
    // obs-fold, refused like any other.
    const bool tooLarge = headerTaken_ + buffer_.size() >= config_.limits.header;
    return Reject(tooLarge ? kTooLarge : "400 Bad Request");
  }
  if (ec == bhttp::error::body_limit) return Reject("413 Request Entity Too Large");
  if (ec == bhttp::error::bad_version) {
    if (char* version = RequestLineVersion()) {
      if (version[5] != '1') return Reject("505 HTTP Version Not Supported");
      // A later HTTP/1 minor version understands 1.1 (RFC 9110, section 2.5): read it as that.
      // 1.0 and 1.1 themselves are refused for another fault of the line.
      if (version[7] > '1') {
        version[7] = '1';
        return StartParse();
      }
    }
  }
  const bool parseError =
      ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
  if (parseError && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return Reject("400 Bad Request");
  }
  Close();
}

// Where the refused request line in the buffer names a well-formed version "HTTP/D.D" other than
// 1.0 and 1.1; null when it names none.
char* Connection::RequestLineVersion() {
  auto data = buffer_.data();
  char* text = static_cast<char*>(data.data());
  std::string_view line(text, data.size());
  line = line.substr(0, line.find("\r\n"));
  if (line.size() < 8 || line.size() == data.size()) return nullptr;
  char* version = text + line.size() - 8;
  const bool wellFormed = std::string_view(version, 5) == "HTTP/" &&
                          std::isdigit(static_cast<unsigned char>(version[5])) &&
                          version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
  return wellFormed ? version : nullptr;
}

// Answers a request that cannot be served and closes the connection: a plain-text status with
// no length, delimited by the close, which every client can read.
void Connection::Reject(std::string_view status) {
  head_ = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status);
  phase_ = Phase::Handling;
  Arm(writeDeadline_, config_.timeouts.write);
  shard_->deadlines.Clear(deadline_);
  // Nothing more of the request is read but to drop it.
  buffer_.consume(buffer_.size());
  ReleaseHeaderRoom();
  asio::async_write(socket_, asio::buffer(head_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (self->phase_ == Phase::Closed) return;
                      if (ec) return self->Close();
                      self->CloseGracefully();
                      self->shard_->deadlines.Clear(self->writeDeadline_);
                    });
}

void Connection::Dispatch() {
  phase_ = Phase::Handling;
  // Counted from the end of the header; the read deadline goes only after it is set, so that
  // the loop's timer need not stop in between.
  shard_->deadlines.Set(writeDeadline_, config_.timeouts.write, headerEnd_);
  readStart_ = deadline_.at - config_.timeouts.read;
  shard_->deadlines.Clear(deadline_);
  request_.emplace(std::move(parser_->req));
  version_ = parser_->version;
  keepAlive_ = parser_->keep_alive();
  responseStarted_ = false;
  bodyFailed_ = false;
  if (parser_->is_done()) {
    parser_.reset();
  } else {
    request_->body = std::make_shared<RequestBody>(weak_from_this());
  }
  request_->remoteAddr = remoteAddr_;
  ReleaseHeaderRoom();
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  request_->ctx = std::move(ctx);
  cancel_ = std::move(cancel);
  // Watching the socket while the handler runs tells a closed peer apart; bytes that arrive
  // meanwhile are the next pipelined request and stay in the buffer. An unread body is left to
  // the handler. The read finds nothing yet on most requests, at the cost of one system call;
  // a readiness wait costs the same, as Asio's epoll reactor re-arms the socket for it, and the
  // read stays pending as the wait for the next request.
  if (buffer_.size() == 0 && !parser_) ReadSome();
  // The task holds the connection from its first step on; a function that captures no more
  // than `this` needs no allocation of its own.
  serving_ = shared_from_this();
  ++shard_->handlers;
  task::Spawn(loop_, [this] { Serve(); });
}

void Connection::Serve() {
  // From here on the task's stack holds the connection, so that unwinding a task that loop
  // teardown finds suspended lets go of it as well.
  const std::shared_ptr<Connection> self = std::move(serving_);
  // The strings the last response went out from lend it their memory.
  Response w(*this, *request_, version_, keepAlive_, std::move(head_), std::move(body_));
  try {
    if (request_->method == "OPTIONS" && request_->target == "*") {
      // A question about the server itself, answered before any handler: nothing to add.
      w.header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      config_.handler(w, *request_);
    }
    w.Finish();
  } catch (const boost::context::detail::forced_unwind&) {
    // The loop unwinds this suspended task's stack: that must reach the bottom of it.
    throw;
  } catch (const std::exception& e) {
    Panic(e.what());
  } catch (...) {
    Panic("unknown exception");
  }
  // Not reached when loop teardown unwinds the task, after the server has stopped.
  --shard_->handlers;
  shard_->CheckDone();
}

void Connection::Panic(std::string_view what) {
  platform::log::Error("http: panic serving", {{"addr", remoteAddr_}, {"err", what}});
  Close();
}

void Connection::ReadSome() {
  reading_ = true;
  socket_.async_read_some(
      buffer_.prepare(4096),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnReadSome(ec, n); });
}

void Connection::OnReadSome(error_code ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (!ec) buffer_.commit(n);
  switch (phase_) {
    case Phase::Handling:
      if (ec) {
        peerClosed_ = true;
        if (cancel_) cancel_();
      }
      return;
    case Phase::Idle:
      if (ec) return Close();
      phase_ = Phase::Reading;
      Arm(deadline_, config_.timeouts.read);
      return StartParse();
    case Phase::Closing:
      buffer_.consume(buffer_.size());
      if (ec) return Close();
      return ReadSome();
    default:
      return;
  }
}

void Connection::OnFinalWritten(error_code ec) {
  if (phase_ == Phase::Closed) return;
  if (cancel_) cancel_();
  cancel_ = nullptr;
  request_.reset();
  head_.clear();
  body_.clear();
  keep_.reset();
  if (ec || closeAfter_ || peerClosed_) {
    CloseGracefully();
    shard_->deadlines.Clear(writeDeadline_);
    return;
  }
  if (parser_) return DiscardBody();
  AwaitNext();
}

void Connection::AwaitNext() {
  if (shard_->draining) {
    // No request starts once the server drains; a pipelined one in the buffer goes unanswered.
    CloseGracefully();
    shard_->deadlines.Clear(writeDeadline_);
    return;
  }
  // The next deadline goes in before the write deadline goes out, so that the loop's timer need
  // not stop in between; and both before the next request, which sets its own.
  const bool next = buffer_.size() > 0;
  phase_ = next ? Phase::Reading : Phase::Idle;
  Arm(deadline_, next ? config_.timeouts.read : config_.timeouts.idle);
  shard_->deadlines.Clear(writeDeadline_);
  if (next) return StartParse();
  if (!reading_) ReadSome();
}

void Connection::CloseGracefully() {
  phase_ = Phase::Closing;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.consume(buffer_.size());
  Arm(deadline_, kLinger);
  if (!reading_) ReadSome();
}

void ServeConnection(task::Loop& loop, const Config& config, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), loop, config);
  asio::post(loop.context(), [conn] { conn->Start(); });
}

void DrainConnections(task::Loop& loop, std::function<void()> done) {
  loop.Post([&loop, done = std::move(done)]() mutable {
    Shard& shard = Shard::Of(loop);
    shard.draining = true;
    if (done) shard.done = std::move(done);
    for (Connection* c = shard.open; c != nullptr;) {
      // Drain takes at most this connection off the list.
      Connection* next = c->nextOpen();
      c->Drain();
      c = next;
    }
    shard.CheckDone();
  });
}

void CloseConnections(task::Loop& loop, std::function<void()> done) {
  loop.Post([&loop, done = std::move(done)]() mutable {
    Shard& shard = Shard::Of(loop);
    shard.closing = true;
    if (done) shard.done = std::move(done);
    // Close takes each connection off the list.
    while (shard.open != nullptr) shard.open->Close();
    shard.CheckDone();
  });
}

}  // namespace morgenfeld::platform::http::detail
