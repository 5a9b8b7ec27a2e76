#include "internal/platform/http/detail/connection.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/context/detail/exception.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "internal/platform/http/detail/deadlines.h"
#include "internal/platform/http/detail/parser.h"
#include "internal/platform/http/detail/response.h"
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

// The longest body that no handler read which is still read and dropped after the answer, so
// that the connection can carry the next request; a longer one closes the connection instead.
constexpr uint64_t kMaxDiscard = uint64_t{256} << 10;

// How much one read of a request body asks for, and the first read of a request.
constexpr size_t kBodyRead = 16 << 10;
constexpr size_t kRequestRead = 4096;

std::string FormatRemote(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

class Connection;

// The body of the request being served, read through its connection when the handler asks.
class RequestBody final : public BodySource {
 public:
  explicit RequestBody(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}
  errors::Result<std::string> Read() override;

 private:
  std::weak_ptr<Connection> conn_;
  std::optional<errors::Result<std::string>> result_;
};

// The connections of one loop and what they share. A value of the loop, so that it outlives the
// tasks that loop teardown unwinds; used on the loop's thread only.
struct Shard {
  explicit Shard(task::Loop& loop) : deadlines(loop.context()) {}

  static Shard& Of(task::Loop& loop) {
    static const uint64_t key = task::Loop::NewKey();
    return loop.Local<Shard>(key, [&loop] { return std::make_unique<Shard>(loop); });
  }

  Deadlines deadlines;
  Connection* open = nullptr;  // the open connections, linked through them
  bool closing = false;
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         public Deadlines::Owner,
                         public Wire {
 public:
  Connection(tcp::socket socket, task::Loop& loop, const Config& config)
      : socket_(std::move(socket)), loop_(loop), config_(config) {
    deadline_.owner = this;
    writeDeadline_.owner = this;
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = FormatRemote(ep);
  }

  // Every way to the end goes through Close; this only keeps a forgotten deadline or link from
  // dangling in the shard.
  ~Connection() {
    if (deadline_.set()) shard_->deadlines.Clear(deadline_);
    if (writeDeadline_.set()) shard_->deadlines.Clear(writeDeadline_);
    Unlink();
  }

  // On the loop's thread.
  void Start() {
    shard_ = &Shard::Of(loop_);
    if (shard_->closing) return Close();
    Link();
    // Writes are tried at once and must not wait when the socket is full.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // The first request is timed from the moment the connection was accepted.
    phase_ = Phase::Reading;
    Arm(deadline_, config_.timeouts.read);
    StartParse();
  }

  // Closes the socket at once; the handler, if one runs, goes on until it returns.
  void Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    error_code ignored;
    socket_.close(ignored);
    shard_->deadlines.Clear(deadline_);
    shard_->deadlines.Clear(writeDeadline_);
    if (cancel_) cancel_();
    Unlink();
  }

  // The deadline `e` has passed. The write deadline cuts off the handler's output; the other
  // deadlines end a request that is too slow to arrive, an idle connection or the drain of a
  // closing one.
  void OnDeadline(Deadlines::Entry& e) override {
    auto self = shared_from_this();
    if (&e == &writeDeadline_ && cancel_) cancel_();
    Close();
  }

  error_code Send(std::span<const asio::const_buffer> bytes) override {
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

  void SendFinal(std::string head, std::string body, std::string_view lasting, bool close) override;

  bool Closed() const override { return phase_ == Phase::Closed; }
  void Abort() override { Close(); }

  bool BodyForcesClose() const override {
    if (!parser_) return false;
    if (bodyFailed_ || expectContinue_ || parser_->chunked()) return true;
    const auto length = parser_->content_length();
    return !length || *length > kMaxDiscard;
  }

  // Reads the rest of the request body; see BodySource::Read. From the handler's task.
  errors::Result<std::string> ReadBody();

 private:
  enum class Phase { Reading, Handling, Idle, Closing, Closed };

  void Link() {
    nextOpen_ = shard_->open;
    if (nextOpen_ != nullptr) nextOpen_->prevOpen_ = this;
    shard_->open = this;
    linked_ = true;
  }

  void Unlink() {
    if (!linked_) return;
    (prevOpen_ != nullptr ? prevOpen_->nextOpen_ : shard_->open) = nextOpen_;
    if (nextOpen_ != nullptr) nextOpen_->prevOpen_ = prevOpen_;
    prevOpen_ = nextOpen_ = nullptr;
    linked_ = false;
  }

  void Arm(Deadlines::Entry& e, std::chrono::milliseconds after) {
    shard_->deadlines.Set(e, after, Clock::now());
  }

  void StartParse();
  void OnHeader(error_code ec);
  void OnReadError(error_code ec);
  char* RequestLineVersion();
  void Reject(std::string_view status);
  void Dispatch();
  void Serve();
  void Panic(std::string_view what);
  void ReadSome();
  void OnReadSome(error_code ec, size_t n);
  void OnFinalWritten(error_code ec);
  void ParseBody(std::function<void(error_code)> done);
  void DiscardBody();
  void AwaitNext();
  void CloseGracefully();

  tcp::socket socket_;
  task::Loop& loop_;
  const Config& config_;
  Shard* shard_ = nullptr;  // set by Start
  Connection* prevOpen_ = nullptr;
  Connection* nextOpen_ = nullptr;
  bool linked_ = false;
  Deadlines::Entry deadline_;       // read, idle and drain
  Deadlines::Entry writeDeadline_;  // the response
  boost::beast::flat_buffer buffer_;
  // From the start of a request until its header is parsed, and on while its body is unread.
  std::optional<RequestParser> parser_;
  Clock::time_point readStart_;  // when the request began to arrive
  Phase phase_ = Phase::Reading;
  bool reading_ = false;
  bool peerClosed_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool expectContinue_ = false;  // the client waits for "100 Continue" before it sends the body
  bool bodyFailed_ = false;
  bool responseStarted_ = false;
  int version_ = 11;
  std::string remoteAddr_;
  Clock::time_point headerEnd_;
  context::CancelFunc cancel_;
  // The request being served; empty once its response is out, which releases what it holds
  // without making a new one.
  std::optional<Request> request_;
  std::shared_ptr<Connection> serving_;  // from Dispatch until the handler's task takes it
  std::string head_;
  std::string body_;
};

void Connection::SendFinal(std::string head, std::string body, std::string_view lasting,
                           bool close) {
  if (phase_ == Phase::Closed) return;
  head_ = std::move(head);
  body_ = std::move(body);
  const std::string_view bodyBytes = body_.empty() ? lasting : std::string_view(body_);
  closeAfter_ = close;
  // As in Send: the lines the request logged go out ahead of its response.
  platform::log::FlushHeld();
  // Most responses fit into the socket at once: try that first, without a trip through the
  // loop.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            asio::buffer(bodyBytes.data(), bodyBytes.size())};
  error_code ec;
  size_t n = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return OnFinalWritten(ec);
  if (n == head_.size() + bodyBytes.size()) {
    // A pipelined request waits in the buffer: go on from the loop, so that a long pipeline
    // does not nest ever deeper on this stack, and so that its task starts from the loop.
    if (buffer_.size() > 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnFinalWritten({}); });
      return;
    }
    return OnFinalWritten({});
  }
  const size_t inHead = std::min(n, head_.size());
  buffers = {asio::buffer(head_) + inHead,
             asio::buffer(bodyBytes.data(), bodyBytes.size()) + (n - inHead)};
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
  if (buffer_.size() == 0) {
    socket_.async_read_some(buffer_.prepare(kRequestRead),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->phase_ == Phase::Closed) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->StartParse();
                            });
    return;
  }
  parser_.emplace();
  // A header that is already in the buffer needs no trip through the loop.
  error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec != bhttp::error::need_more) return OnHeader(ec);
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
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

errors::Result<std::string> Connection::ReadBody() {
  if (phase_ == Phase::Closed || bodyFailed_) return errors::New("http: connection closed");
  if (expectContinue_ && !responseStarted_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer bytes = asio::buffer(kContinue.data(), kContinue.size());
    if (error_code ec = Send(std::span(&bytes, 1))) {
      bodyFailed_ = true;
      return errors::New("http: connection closed: " + ec.message());
    }
    // An interim answer: the response proper has not begun.
    responseStarted_ = false;
  }
  expectContinue_ = false;
  // The body has what is left of the request's read time-out.
  shard_->deadlines.Set(deadline_, config_.timeouts.read, readStart_);
  task::Event done;
  error_code result;
  ParseBody([&done, &result](error_code ec) {
    result = ec;
    done.Notify();
  });
  done.Wait();
  if (phase_ == Phase::Closed) return errors::New("http: connection closed");
  shard_->deadlines.Clear(deadline_);
  if (result) {
    bodyFailed_ = true;
    if (result == bhttp::error::body_limit) return errors::New("http: request body too large");
    return errors::New("http: reading the request body: " + result.message());
  }
  std::string body = std::move(parser_->body);
  parser_.reset();
  if (buffer_.size() == 0 && !reading_) ReadSome();
  return body;
}

errors::Result<std::string> RequestBody::Read() {
  if (result_) return *result_;
  std::shared_ptr<Connection> conn = conn_.lock();
  if (!conn) return errors::New("http: connection closed");
  result_ = conn->ReadBody();
  return *result_;
}

void Connection::OnReadError(error_code ec) {
  if (ec == bhttp::error::header_limit) return Reject("431 Request Header Fields Too Large");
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
  auto [ctx, cancel] = context::Context::Background().WithCancel();
  request_->ctx = std::move(ctx);
  cancel_ = std::move(cancel);
  // Watching the socket while the handler runs tells a closed peer apart; bytes that arrive
  // meanwhile are the next pipelined request and stay in the buffer. An unread body is left to
  // the handler.
  if (buffer_.size() == 0 && !parser_) ReadSome();
  // The task holds the connection from its first step on; a function that captures no more
  // than `this` needs no allocation of its own.
  serving_ = shared_from_this();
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
  if (ec || closeAfter_ || peerClosed_) {
    CloseGracefully();
    shard_->deadlines.Clear(writeDeadline_);
    return;
  }
  if (parser_) return DiscardBody();
  AwaitNext();
}

// Hands the buffered bytes to the parser and reads more until the body is complete or has
// failed, then calls `done` with the outcome (an error once the connection has closed). Four
// unread bytes of a chunked body are never handed over alone: they cannot complete a body, and
// Beast 1.81 asserts in debug builds when a body that is only its last chunk comes as "0\r\n"
// and then one byte more.
void Connection::ParseBody(std::function<void(error_code)> done) {
  while (buffer_.size() > 0 && !(parser_->chunked() && buffer_.size() == 4)) {
    error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec || parser_->is_done()) return done(ec);
    if (used == 0) break;
  }
  socket_.async_read_some(
      buffer_.prepare(kBodyRead),
      [self = shared_from_this(), done = std::move(done)](error_code ec, size_t n) mutable {
        if (self->phase_ == Phase::Closed) return done(asio::error::operation_aborted);
        if (ec == asio::error::eof) return done(bhttp::error::partial_message);
        if (ec) return done(ec);
        self->buffer_.commit(n);
        self->ParseBody(std::move(done));
      });
}

// Reads and drops the short body that the handler left unread, then waits for the next request.
void Connection::DiscardBody() {
  phase_ = Phase::Reading;
  shard_->deadlines.Set(deadline_, config_.timeouts.read, readStart_);
  shard_->deadlines.Clear(writeDeadline_);
  parser_->discard = true;
  ParseBody([this](error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return Close();
    parser_.reset();
    AwaitNext();
  });
}

void Connection::AwaitNext() {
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

}  // namespace

void ServeConnection(task::Loop& loop, const Config& config, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), loop, config);
  asio::post(loop.context(), [conn] { conn->Start(); });
}

void CloseConnections(task::Loop& loop) {
  loop.Post([&loop] {
    Shard& shard = Shard::Of(loop);
    shard.closing = true;
    // Close takes each connection off the list.
    while (shard.open != nullptr) shard.open->Close();
    // Handler tasks still running are work of the loop: it returns once they have ended.
    loop.Release();
  });
}

}  // namespace morgenfeld::platform::http::detail
