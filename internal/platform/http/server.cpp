#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes held back before the status goes out: a handler that returns within this size gets
// a Content-Length, a bigger answer is streamed.
constexpr size_t kBufferSize = 32 * 1024;
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = uint64_t{32} << 20;
constexpr size_t kMaxWorkers = 1024;
// How long a closing connection drains what the peer still sends, so that the kernel does not
// answer unread data with a reset that would destroy the response in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);

const errors::Error ErrBodyNotAllowed =
    errors::New("http: request method or response status code does not allow body");
const errors::Error ErrContentLength =
    errors::New("http: wrote more than the declared Content-Length");

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() && strncasecmp(part.data(), token.data(), token.size()) == 0) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The Date header value, formatted once per second and thread.
std::string_view DateValue() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  size_t start = out.size();
  out.append(value);
  // A value must not start a new header line.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

std::string ChunkPrefix(size_t size) { return fmt::format("{:x}\r\n", size); }

std::string FormatRemote(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// A pool that grows up to a large cap, so that handlers blocking on a backend never hold up
// requests on other connections.
class WorkerPool {
 public:
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      // Hand the task straight to the most recently idle worker: no shared queue to fight over,
      // and the wake-up goes to one thread whose stack is still warm.
      Worker* w = idle_.back();
      idle_.pop_back();
      lock.unlock();
      {
        std::lock_guard wl(w->mu);
        w->task = std::move(task);
        w->ready = true;
      }
      w->cv.notify_one();
    } else if (workers_.size() < kMaxWorkers) {
      auto w = std::make_unique<Worker>();
      w->task = std::move(task);
      Worker* raw = w.get();
      w->thread = std::thread([this, raw] { Run(*raw); });
      workers_.push_back(std::move(w));
    } else {
      queue_.push_back(std::move(task));
    }
  }

  // Lets the workers finish what is queued, then joins them.
  void Stop() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      workers.swap(workers_);
      for (Worker* w : idle_) {
        std::lock_guard wl(w->mu);
        w->ready = true;
        w->cv.notify_one();
      }
      idle_.clear();
    }
    for (auto& w : workers) w->thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> task;
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };

  void Run(Worker& w) {
    for (;;) {
      w.task();
      w.task = nullptr;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          w.task = std::move(queue_.front());
          queue_.pop_front();
          continue;
        }
        if (stop_) return;
        idle_.push_back(&w);
      }
      std::unique_lock wl(w.mu);
      w.cv.wait(wl, [&w] { return w.ready; });
      w.ready = false;
      if (!w.task) return;  // woken by Stop
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
};

// Parses one request straight into the request record.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request req;
  int version = 11;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(bhttp::verb, sv method, sv target, int v, error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    version = v;
    req.proto = v == 11   ? "HTTP/1.1"
                : v == 10 ? "HTTP/1.0"
                          : fmt::format("HTTP/{}.{}", v / 10, v % 10);
  }
  void on_response_impl(int, sv, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, sv name, sv value, error_code&) override {
    req.header.Add(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) req.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyLimit)));
  }
  std::size_t on_body_impl(sv body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

class Connection;

// The deadlines of the connections of one I/O thread, all on one timer. Each deadline is a fixed
// span after a moment that only moves forward, so kept in one list per span, a new deadline
// nearly always goes at the end, and the timer has to move only for a deadline earlier than all
// others. Moving a connection from phase to phase then costs no system call, where a timer of
// its own costs one or two each time. Used on its I/O thread only.
class Deadlines {
 public:
  struct List;
  // One deadline of one connection; linked into a list while set.
  struct Entry {
    Connection* owner = nullptr;
    Clock::time_point at;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    List* list = nullptr;
  };
  struct List {
    std::chrono::milliseconds span;
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  explicit Deadlines(asio::io_context& ioc) : timer_(ioc) {}

  // Sets `e` to `span` after `from`, replacing its earlier deadline.
  void Set(Entry& e, std::chrono::milliseconds span, Clock::time_point from) {
    Unlink(e);
    List& list = ListFor(span);
    e.at = from + span;
    e.list = &list;
    Entry* before = list.tail;
    while (before != nullptr && before->at > e.at) before = before->prev;
    e.prev = before;
    e.next = before != nullptr ? before->next : list.head;
    (e.next != nullptr ? e.next->prev : list.tail) = &e;
    (before != nullptr ? before->next : list.head) = &e;
    if (e.at < armed_) Wait(e.at);
  }

  void Clear(Entry& e) {
    Unlink(e);
    // A pending wait would keep the thread's context running after its last connection.
    if (Earliest() == Clock::time_point::max() && armed_ != Clock::time_point::max()) {
      armed_ = Clock::time_point::max();
      timer_.cancel();
    }
  }

 private:
  void Unlink(Entry& e) {
    if (e.list == nullptr) return;
    (e.prev != nullptr ? e.prev->next : e.list->head) = e.next;
    (e.next != nullptr ? e.next->prev : e.list->tail) = e.prev;
    e.prev = e.next = nullptr;
    e.list = nullptr;
  }

  List& ListFor(std::chrono::milliseconds span) {
    for (List& l : lists_) {
      if (l.span == span) return l;
    }
    return lists_.emplace_back(List{span});
  }

  Clock::time_point Earliest() const {
    Clock::time_point at = Clock::time_point::max();
    for (const List& l : lists_) {
      if (l.head != nullptr) at = std::min(at, l.head->at);
    }
    return at;
  }

  void Wait(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](error_code ec) {
      if (ec != asio::error::operation_aborted) OnWake();
    });
  }

  void OnWake();

  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::deque<List> lists_;  // a handful; a deque keeps the entries' list pointers valid
};

}  // namespace

// Everything one running ListenAndServe shares with its connections.
struct Server::Control {
  std::mutex mu;
  bool closed = false;
  std::function<void()> shutdown;  // set while serving; runs on the I/O threads
};

namespace {

// One I/O context per thread: a connection lives on one of them, so its handlers never run
// concurrently and need no strand, and posting to it wakes exactly the thread that owns it.
struct Running {
  Running(const Handler& h, const Timeouts& t, const NonBlockingFunc& nb, int threads)
      : handler(h), timeouts(t), nonBlocking(nb) {
    for (int i = 0; i < threads; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*iocs.back()));
      deadlines.push_back(std::make_unique<Deadlines>(*iocs.back()));
    }
    acceptor.emplace(*iocs.front());
  }

  const Handler& handler;
  const Timeouts& timeouts;
  const NonBlockingFunc& nonBlocking;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<std::unique_ptr<Deadlines>> deadlines;  // one per context, on its thread
  // Keeps the contexts without connections running until shutdown.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  size_t nextContext = 0;
  WorkerPool pool;
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  errors::Error acceptError;
  bool stopping = false;
  std::string addr;

  void Accept();
  void Shutdown();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, asio::io_context& ioc, Deadlines& deadlines, Running& run)
      : socket_(std::move(socket)), ioc_(ioc), run_(run), deadlines_(deadlines) {
    deadline_.owner = this;
    writeDeadline_.owner = this;
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = FormatRemote(ep);
  }

  // Every way to the end goes through Close, which clears the deadlines on the I/O thread; this
  // only keeps a forgotten one from dangling in the thread's lists.
  ~Connection() {
    if (deadline_.list != nullptr) deadlines_.Clear(deadline_);
    if (writeDeadline_.list != nullptr) deadlines_.Clear(writeDeadline_);
  }

  void Start() {
    {
      std::lock_guard lock(run_.mu);
      run_.connections[this] = weak_from_this();
    }
    // Writes are tried at once and must not wait when the socket is full.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // The first request is timed from the moment the connection was accepted.
    phase_ = Phase::Reading;
    Arm(deadline_, run_.timeouts.read);
    StartParse();
  }

  // The deadline `e` has passed. The write deadline cuts off the handler's output; the other
  // deadlines end a request that is too slow to arrive, an idle connection or the drain of a
  // closing one.
  void OnDeadline(Deadlines::Entry& e) {
    auto self = shared_from_this();
    if (&e == &writeDeadline_ && cancel_) cancel_();
    Close();
  }

  // Closes the socket at once; used by the server's shutdown. Safe from any thread.
  void PostClose() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Writes `buffers` on the I/O thread and waits for the result; called from the worker.
  error_code WriteAndWait(std::vector<asio::const_buffer> buffers) {
    std::promise<error_code> done;
    auto result = done.get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), &buffers, &done] {
      if (self->phase_ == Phase::Closed) {
        done.set_value(asio::error::not_connected);
        return;
      }
      asio::async_write(self->socket_, buffers,
                        [&done](error_code ec, size_t) { done.set_value(ec); });
    });
    return result.get();
  }

  // Hands the last bytes of the response to the I/O thread; does not wait.
  void PostFinal(std::string head, std::string body, std::string_view lasting, bool close) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), head = std::move(head),
                                        body = std::move(body), lasting, close]() mutable {
      self->WriteFinal(std::move(head), std::move(body), lasting, close);
    });
  }

  const Request& request() const { return request_; }
  bool keepAlive() const { return keepAlive_; }
  int version() const { return version_; }
  asio::io_context& ioc() { return ioc_; }
  // Whether the socket has been closed; readable from the worker.
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

  // Runs the handler for the current request, on a worker or, for a handler that never blocks,
  // right here on the I/O thread.
  void Serve(bool onIoThread);

  // Writes the last bytes of the response, the body from `body` or else from `lasting` (bytes
  // that outlive the response); on the I/O thread.
  void WriteFinal(std::string head, std::string body, std::string_view lasting, bool close) {
    if (phase_ == Phase::Closed) return;
    head_ = std::move(head);
    body_ = std::move(body);
    const std::string_view bodyBytes = body_.empty() ? lasting : std::string_view(body_);
    closeAfter_ = close;
    // Most responses fit into the socket at once: try that first, without a trip through the
    // I/O context.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                              asio::buffer(bodyBytes.data(), bodyBytes.size())};
    error_code ec;
    size_t n = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block) return OnFinalWritten(ec);
    if (n == head_.size() + bodyBytes.size()) {
      // A pipelined request waits in the buffer: go on from the context, so that a long
      // pipeline does not nest ever deeper on this stack.
      if (buffer_.size() > 0) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->OnFinalWritten({}); });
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

 private:
  enum class Phase { Reading, Handling, Idle, Closing, Closed };

  void Arm(Deadlines::Entry& e, std::chrono::milliseconds after) {
    deadlines_.Set(e, after, Clock::now());
  }

  void StartParse() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    if (buffer_.size() > 0) {
      // A header that is already in the buffer needs no trip through the I/O context.
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more) return OnHeader(ec);
    }
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return OnReadError(ec);
    headerEnd_ = Clock::now();
    if (!internal::ParseTarget(parser_->req.target, *parser_->req.url)) {
      return Reject("400 Bad Request");
    }
    if (!parser_->is_done() && parser_->version >= 11 &&
        HasToken(parser_->req.header.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(error_code ec) {
    if (ec == bhttp::error::header_limit) return Reject("431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return Reject("413 Request Entity Too Large");
    if (ec == bhttp::error::bad_version && OtherMajorVersion()) {
      return Reject("505 HTTP Version Not Supported");
    }
    const bool parseError =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
    if (parseError && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Reject("400 Bad Request");
    }
    Close();
  }

  // Whether the refused request line names a well-formed version other than HTTP/1.x.
  bool OtherMajorVersion() const {
    auto data = buffer_.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::string_view line = text.substr(0, text.find("\r\n"));
    if (line.size() < 8) return false;
    std::string_view version = line.substr(line.size() - 8);
    return version.substr(0, 5) == "HTTP/" &&
           std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
  }

  // Answers a request that cannot be served and closes the connection: a plain-text status
  // with no length, delimited by the close, which every client can read.
  void Reject(std::string_view status) {
    head_ = fmt::format(
        "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
        status);
    phase_ = Phase::Handling;
    Arm(writeDeadline_, run_.timeouts.write);
    deadlines_.Clear(deadline_);
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->phase_ == Phase::Closed) return;
                        if (ec) return self->Close();
                        self->CloseGracefully();
                        self->deadlines_.Clear(self->writeDeadline_);
                      });
  }

  void Dispatch() {
    phase_ = Phase::Handling;
    // Counted from the end of the header; the read deadline goes only after it is set, so that
    // the thread's timer need not stop in between.
    deadlines_.Set(writeDeadline_, run_.timeouts.write, headerEnd_);
    deadlines_.Clear(deadline_);
    request_ = std::move(parser_->req);
    version_ = parser_->version;
    keepAlive_ = parser_->keep_alive();
    parser_.reset();
    request_.remoteAddr = remoteAddr_;
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    request_.ctx = std::move(ctx);
    cancel_ = std::move(cancel);
    // A handler that never blocks costs less than the two thread wake-ups of the pool.
    if (run_.nonBlocking && run_.nonBlocking(request_)) return Serve(true);
    // Watching the socket while the handler runs tells a closed peer apart; bytes that arrive
    // meanwhile are the next pipelined request and stay in the buffer.
    if (buffer_.size() == 0) ReadSome();
    run_.pool.Submit([self = shared_from_this()] { self->Serve(false); });
  }

  void ReadSome() {
    reading_ = true;
    socket_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnReadSome(ec, n); });
  }

  void OnReadSome(error_code ec, size_t n) {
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
        return StartRequest();
      case Phase::Closing:
        buffer_.consume(buffer_.size());
        if (ec) return Close();
        return ReadSome();
      default:
        return;
    }
  }

  void StartRequest() {
    phase_ = Phase::Reading;
    Arm(deadline_, run_.timeouts.read);
    StartParse();
  }

  void OnFinalWritten(error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    request_ = Request();
    head_.clear();
    body_.clear();
    if (ec || closeAfter_ || peerClosed_) {
      CloseGracefully();
      deadlines_.Clear(writeDeadline_);
      return;
    }
    // The next deadline goes in before the write deadline goes out, so that the thread's timer
    // need not stop in between; and both before the next request, which sets its own.
    const bool next = buffer_.size() > 0;
    phase_ = next ? Phase::Reading : Phase::Idle;
    Arm(deadline_, next ? run_.timeouts.read : run_.timeouts.idle);
    deadlines_.Clear(writeDeadline_);
    if (next) return StartParse();
    if (!reading_) ReadSome();
  }

  void CloseGracefully() {
    phase_ = Phase::Closing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    Arm(deadline_, kLinger);
    if (!reading_) ReadSome();
  }

  void Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    closed_.store(true, std::memory_order_relaxed);
    error_code ignored;
    socket_.close(ignored);
    deadlines_.Clear(deadline_);
    deadlines_.Clear(writeDeadline_);
    if (cancel_) cancel_();
    std::lock_guard lock(run_.mu);
    run_.connections.erase(this);
  }

  tcp::socket socket_;
  asio::io_context& ioc_;
  Running& run_;
  Deadlines& deadlines_;
  Deadlines::Entry deadline_;       // read, idle and drain
  Deadlines::Entry writeDeadline_;  // the response
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Reading;
  std::atomic<bool> closed_{false};
  bool reading_ = false;
  bool peerClosed_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  int version_ = 11;
  std::string remoteAddr_;
  Clock::time_point headerEnd_;
  context::CancelFunc cancel_;
  Request request_;
  std::string head_;
  std::string body_;
};

// The response side of one request, used on the thread that runs the handler: a worker, or the
// I/O thread for a handler that never blocks.
class Response final : public ResponseWriter {
 public:
  Response(Connection& conn, bool onIoThread)
      : conn_(conn),
        onIoThread_(onIoThread),
        isHead_(conn.request().method == "HEAD"),
        is11_(conn.version() >= 11),
        keepAlive_(conn.keepAlive()) {
    // A worker posts its last bytes to the I/O thread, which must still be running then.
    if (!onIoThread) work_.emplace(asio::make_work_guard(conn.ioc()));
  }

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      platform::log::Error("http: invalid WriteHeader code", {{"code", status}});
      status = 500;
    }
    status_ = status;
    // The header map is captured now; later changes to it do not reach the client.
    head_.reserve(256);
    head_.append(conn_.version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    head_.append(std::to_string(status));
    head_.push_back(' ');
    std::string_view text = StatusText(status);
    if (text.empty()) {
      head_.append("status code ").append(std::to_string(status));
    } else {
      head_.append(text);
    }
    head_.append("\r\n");
    const bool bodyAllowed = BodyAllowed(status);
    for (const auto& [name, value] : header_.Fields()) {
      if (!internal::ValidHeaderFieldName(name)) continue;
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty())
          declared_ = n;
        continue;
      }
      if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) continue;
      if (strcasecmp(name.c_str(), "Connection") == 0) {
        closeRequested_ = closeRequested_ || HasToken(value, "close");
        continue;
      }
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        haveType_ = true;
        if (status == 304) continue;
      }
      if (strcasecmp(name.c_str(), "Content-Encoding") == 0 && !value.empty()) haveEncoding_ = true;
      if (strcasecmp(name.c_str(), "Date") == 0) haveDate_ = true;
      AppendField(head_, name, value);
    }
    if (!bodyAllowed) declared_.reset();
  }

  errors::Error Write(std::string_view bytes) override { return Append(bytes, false); }

  // Write for bytes that stay valid and unchanged until the response is complete.
  errors::Error WriteLasting(std::string_view bytes) { return Append(bytes, true); }

  errors::Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return failed_;
    if (headSent_ && buf_.empty()) return {};
    if (conn_.closed()) {
      failed_ = ClosedError(asio::error::not_connected);
      return failed_;
    }
    // Only noted: a handler that returns now gets the response it would have got without the
    // flush, with a length and in one write.
    flushPending_ = true;
    return {};
  }

  // Completes the response once the handler has returned.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) {
      conn_.PostClose();
      return;
    }
    if (!headSent_) CompleteHead(true, lasting_.empty() ? std::string_view(buf_) : lasting_);
    std::string body;
    std::string_view lasting;
    if (!isHead_ && BodyAllowed(status_)) {
      if (chunked_) {
        if (!buf_.empty()) body = ChunkPrefix(buf_.size()) + buf_ + "\r\n";
        body.append("0\r\n\r\n");
      } else {
        body = std::move(buf_);
        lasting = lasting_;
      }
    }
    // A body shorter than announced leaves the client waiting for the rest: end the connection.
    if (declared_ && written_ < *declared_ && !isHead_) closeAfter_ = true;
    std::string head = headSent_ ? std::string() : std::move(head_);
    if (!onIoThread_) {
      conn_.PostFinal(std::move(head), std::move(body), lasting, closeAfter_);
      return;
    }
    if (!held_.empty()) {
      held_.append(head);
      head = std::move(held_);
    }
    conn_.WriteFinal(std::move(head), std::move(body), lasting, closeAfter_);
  }

 private:
  errors::Error Append(std::string_view bytes, bool lasting) {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return failed_;
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (declared_ && written_ + bytes.size() > *declared_) return ErrContentLength;
    // The flush asked for earlier goes out before the bytes that follow it.
    if (flushPending_ && !bytes.empty()) {
      flushPending_ = false;
      if (auto err = Send({})) return err;
    }
    written_ += bytes.size();
    // A whole body that outlives the response goes out from where it is, where copying it
    // would not change what is sent: a body of known length, or one that fits the buffer.
    if (lasting && !headSent_ && buf_.empty() && lasting_.empty() &&
        (declared_ || bytes.size() <= kBufferSize)) {
      lasting_ = bytes;
      return {};
    }
    Keep();
    if (buf_.size() + bytes.size() <= kBufferSize) {
      buf_.append(bytes);
      return {};
    }
    return Send(bytes);
  }

  static errors::Error ClosedError(const error_code& ec) {
    return errors::New("http: connection closed: " + ec.message());
  }

  // Copies a lasting body into the buffer, before anything else is done with it.
  void Keep() {
    if (lasting_.empty()) return;
    buf_.assign(lasting_);
    lasting_ = {};
  }

  errors::Error Send(std::string_view extra) {
    Keep();
    if (!headSent_) {
      std::string sniff = buf_.substr(0, 512);
      if (sniff.size() < 512) sniff.append(extra.substr(0, 512 - sniff.size()));
      CompleteHead(false, sniff);
    }
    std::vector<asio::const_buffer> out;
    if (!headSent_) out.push_back(asio::buffer(head_));
    std::string prefix;
    const bool sendBody = !isHead_ && BodyAllowed(status_);
    const size_t size = buf_.size() + extra.size();
    if (sendBody && size > 0) {
      if (chunked_) {
        prefix = ChunkPrefix(size);
        out.push_back(asio::buffer(prefix));
      }
      out.push_back(asio::buffer(buf_));
      out.push_back(asio::buffer(extra.data(), extra.size()));
      if (chunked_) out.push_back(asio::buffer("\r\n", 2));
    }
    error_code ec;
    if (onIoThread_) {
      Hold(out);
    } else if (!out.empty()) {
      ec = conn_.WriteAndWait(std::move(out));
    }
    headSent_ = true;
    head_.clear();
    buf_.clear();
    if (ec) {
      failed_ = ClosedError(ec);
      return failed_;
    }
    return {};
  }

  // On the I/O thread nothing may wait for the socket: the bytes go out with the rest of the
  // response once the handler has returned.
  void Hold(const std::vector<asio::const_buffer>& out) {
    for (const auto& b : out) held_.append(static_cast<const char*>(b.data()), b.size());
  }

  // Adds the fields that depend on the body: type, length or chunking, connection, date.
  void CompleteHead(bool final, std::string_view firstBytes) {
    if (BodyAllowed(status_)) {
      if (!haveType_ && !haveEncoding_ && !firstBytes.empty()) {
        AppendField(head_, "Content-Type", DetectContentType(firstBytes));
      }
      if (declared_) {
        AppendField(head_, "Content-Length", std::to_string(*declared_));
      } else if (final) {
        if (!isHead_ || written_ > 0)
          AppendField(head_, "Content-Length", std::to_string(written_));
      } else if (!isHead_) {
        if (is11_) {
          chunked_ = true;
          AppendField(head_, "Transfer-Encoding", "chunked");
        } else {
          closeAfter_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
        }
      }
    }
    closeAfter_ = closeAfter_ || !keepAlive_ || closeRequested_;
    if (closeAfter_ && is11_) {
      AppendField(head_, "Connection", "close");
    } else if (!closeAfter_ && !is11_) {
      AppendField(head_, "Connection", "keep-alive");
    }
    if (!haveDate_) AppendField(head_, "Date", DateValue());
    head_.append("\r\n");
  }

  Connection& conn_;
  const bool onIoThread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  Header header_;
  int status_ = 0;
  std::string head_;
  std::string buf_;
  std::string held_;          // on the I/O thread: what a worker would already have written
  std::string_view lasting_;  // the body so far, when it is bytes that outlive the response
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  errors::Error failed_;
  const bool isHead_;
  const bool is11_;
  const bool keepAlive_;
  bool haveType_ = false;
  bool haveEncoding_ = false;
  bool haveDate_ = false;
  bool closeRequested_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool flushPending_ = false;
};

}  // namespace

errors::Error internal::WriteLasting(ResponseWriter& w, std::string_view bytes) {
  if (auto* response = dynamic_cast<Response*>(&w)) return response->WriteLasting(bytes);
  return w.Write(bytes);
}

namespace {

void Connection::Serve(bool onIoThread) {
  Response w(*this, onIoThread);
  try {
    run_.handler(w, request_);
    w.Finish();
    return;
  } catch (const std::exception& e) {
    platform::log::Error("http: panic serving", {{"addr", remoteAddr_}, {"err", e.what()}});
  } catch (...) {
    platform::log::Error("http: panic serving",
                         {{"addr", remoteAddr_}, {"err", "unknown exception"}});
  }
  if (onIoThread) return Close();
  PostClose();
}

void Deadlines::OnWake() {
  armed_ = Clock::time_point::max();
  for (bool fired = true; fired;) {
    fired = false;
    const Clock::time_point now = Clock::now();
    for (List& l : lists_) {
      if (l.head != nullptr && l.head->at <= now) {
        Entry& e = *l.head;
        Unlink(e);
        e.owner->OnDeadline(e);
        fired = true;
      }
    }
  }
  const Clock::time_point next = Earliest();
  if (next < armed_) Wait(next);
}

void Running::Accept() {
  const size_t index = nextContext++ % iocs.size();
  asio::io_context& target = *iocs[index];
  Deadlines& times = *deadlines[index];
  acceptor->async_accept(target, [this, &target, &times](error_code ec, tcp::socket socket) {
    if (ec) {
      if (stopping) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        platform::log::Error("http: Accept error", {{"err", ec.message()}});
        auto retry = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                          std::chrono::milliseconds(50));
        retry->async_wait([this, retry](error_code) { Accept(); });
        return;
      }
      acceptError = errors::New(fmt::format("accept tcp {}: {}", addr, ec.message()));
      Shutdown();
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), target, times, *this);
    asio::post(target, [conn] { conn->Start(); });
    Accept();
  });
}

void Running::Shutdown() {
  asio::post(acceptor->get_executor(), [this] {
    stopping = true;
    error_code ignored;
    acceptor->close(ignored);
    guards.clear();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu);
      for (auto& [ptr, weak] : connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->PostClose();
  });
}

// The system error text in lower case, as it reads inside a longer message ("address already
// in use").
std::string SysText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

// Splits ":PORT" or "HOST:PORT" and checks the port: an optional sign and digits in 0..65535;
// other text would be a service name, which is not looked up.
std::pair<ListenAddress, errors::Error> ParseAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return {{}, errors::New(fmt::format("listen tcp: address {}: missing port in address", addr))};
  }
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string_view port = addr.substr(colon + 1);
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!port.empty() &&
      (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)) {
    return {{}, errors::New(fmt::format("listen tcp: lookup tcp/{}: unknown port", port))};
  }
  long long value = 0;
  for (char c : digits) {
    value = std::min<long long>(value * 10 + (c - '0'), 1LL << 32);
  }
  if (negative) value = -value;
  if (value < 0 || value > 65535) {
    return {{}, errors::New(fmt::format("listen tcp: address {}: invalid port", port))};
  }
  return {{host, static_cast<int>(value)}, {}};
}

// Opens, binds and listens on one endpoint; the failing step and its error otherwise.
std::pair<std::string_view, error_code> Open(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return {"socket", ec};
  if (at.address().is_v6() && at.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(at, ec);
  if (ec) return {"bind", ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {};
}

errors::Error Bind(tcp::acceptor& acceptor, const std::string& addr, const ListenAddress& where) {
  const auto port = static_cast<uint16_t>(where.port);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!where.host.empty()) {
    error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
    if (ec || results.empty()) {
      return errors::New(fmt::format("listen tcp: lookup {}: no such host", where.host));
    }
    endpoint = results.begin()->endpoint();
  }
  auto [step, ec] = Open(acceptor, endpoint);
  const bool noIPv6 = ec == asio::error::address_family_not_supported ||
                      ec == boost::system::errc::address_not_available;
  if (noIPv6 && where.host.empty()) {
    // IPv6 is missing or switched off on this machine: all IPv4 addresses instead.
    error_code ignored;
    acceptor.close(ignored);
    std::tie(step, ec) = Open(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  }
  if (ec) return errors::New(fmt::format("listen tcp {}: {}: {}", addr, step, SysText(ec)));
  return {};
}

}  // namespace

Server::Server(std::string addr, Handler handler, Timeouts timeouts, NonBlockingFunc nonBlocking)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      timeouts_(timeouts),
      nonBlocking_(std::move(nonBlocking)),
      control_(std::make_shared<Control>()) {}

Server::~Server() = default;
Server::Server(Server&&) noexcept = default;

void Server::Close() {
  std::lock_guard lock(control_->mu);
  control_->closed = true;
  if (control_->shutdown) control_->shutdown();
}

errors::Error Server::ListenAndServe() {
  auto [where, err] = ParseAddress(addr_);
  if (err) return err;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Running run(handler_, timeouts_, nonBlocking_, threads);
  run.addr = addr_;
  if (auto bindErr = Bind(*run.acceptor, addr_, where)) return bindErr;
  {
    std::lock_guard lock(control_->mu);
    if (control_->closed) return ErrServerClosed;
    control_->shutdown = [&run] { run.Shutdown(); };
  }
  run.Accept();
  std::vector<std::thread> io;
  for (int i = 1; i < threads; ++i) io.emplace_back([&run, i] { run.iocs[i]->run(); });
  run.iocs.front()->run();
  for (auto& t : io) t.join();
  {
    std::lock_guard lock(control_->mu);
    control_->shutdown = nullptr;
  }
  run.pool.Stop();
  if (run.acceptError) return run.acceptError;
  return ErrServerClosed;
}

}  // namespace morgenfeld::platform::http
