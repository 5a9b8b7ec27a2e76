// One connection of the server and the connections of its loop, shared by connection.cpp (its
// life from accept to close) and request_body.cpp (the request body, read when asked).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context/context.h"
#include "internal/platform/http/detail/connection.h"
#include "internal/platform/http/detail/deadlines.h"
#include "internal/platform/http/detail/parser.h"
#include "internal/platform/http/detail/response.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::platform::http::detail {

class Connection;

// The connections of one loop and what they share. A value of the loop, so that it outlives the
// tasks that loop teardown unwinds; used on the loop's thread only.
struct Shard {
  explicit Shard(task::Loop& loop) : deadlines(loop.context()) {}

  static Shard& Of(task::Loop& loop) {
    static const uint64_t key = task::Loop::NewKey();
    return loop.Local<Shard>(key, [&loop] { return std::make_unique<Shard>(loop); });
  }

  // Calls `done` once the server stops and no connection or handler of it is left.
  void CheckDone() {
    if (done && open == nullptr && handlers == 0) std::exchange(done, nullptr)();
  }

  Deadlines deadlines;
  Connection* open = nullptr;  // the open connections, linked through them
  int handlers = 0;            // the handler tasks that run
  bool closing = false;
  bool draining = false;
  std::function<void()> done;  // from the server's stop until CheckDone calls it
};

// The body of the request being served, read through its connection when the handler asks.
class RequestBody final : public BodySource {
 public:
  explicit RequestBody(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}
  errors::Result<std::string> Read() override;

 private:
  std::weak_ptr<Connection> conn_;
  std::optional<errors::Result<std::string>> result_;
};

// A connection from accept to close, on the loop it was handed to; see ServeConnection.
class Connection final : public std::enable_shared_from_this<Connection>,
                         public Deadlines::Owner,
                         public Wire {
 public:
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::ip::tcp::socket socket, task::Loop& loop, const Config& config);
  // Every way to the end goes through Close; this only keeps a forgotten deadline or link from
  // dangling in the shard.
  ~Connection();

  // On the loop's thread, as the first step.
  void Start();
  // Closes the socket at once; the handler, if one runs, goes on until it returns.
  void Close();
  // The server drains: a connection that waits for a request of which no byte has arrived
  // closes now; one that reads or serves a request finishes it first (see AwaitNext).
  void Drain();
  // The next connection of the shard's list.
  Connection* nextOpen() const { return nextOpen_; }

  // The deadline `e` has passed. The write deadline cuts off the handler's output; the other
  // deadlines end a request that is too slow to arrive, an idle connection or the drain of a
  // closing one.
  void OnDeadline(Deadlines::Entry& e) override;

  error_code Send(std::span<const boost::asio::const_buffer> bytes) override;
  void SendFinal(Final final) override;
  bool Closed() const override { return phase_ == Phase::Closed; }
  void Abort() override { Close(); }
  bool ForcesClose() const override;

  // Reads the rest of the request body; see BodySource::Read. From the handler's task.
  errors::Result<std::string> ReadBody();

 private:
  enum class Phase { Reading, Handling, Idle, Closing, Closed };

  void Link();
  void Unlink();
  void Arm(Deadlines::Entry& e, std::chrono::milliseconds after) {
    shard_->deadlines.Set(e, after, Clock::now());
  }

  void StartParse();
  void ParseHeader();
  void ReadRequest(size_t n, void (Connection::*next)());
  bool GrowForHeader(size_t most);
  void ReleaseHeaderRoom();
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

  boost::asio::ip::tcp::socket socket_;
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
  size_t headerTaken_ = 0;       // bytes of the header being read that the parser has taken
  size_t headerRoom_ = 0;        // bytes of the header budget that buffer_ holds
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
  std::shared_ptr<const void> keep_;  // what the last response's bytes point into
};

}  // namespace morgenfeld::platform::http::detail
