#include "internal/platform/http/detail/connection_impl.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <string>
#include <utility>

namespace morgenfeld::platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// The longest body that no handler read which is still read and dropped after the answer, so
// that the connection can carry the next request; a longer one closes the connection instead.
constexpr uint64_t kMaxDiscard = uint64_t{256} << 10;

// How much one read of a request body asks for.
constexpr size_t kBodyRead = 16 << 10;

}  // namespace

bool Connection::ForcesClose() const {
  if (shard_->draining) return true;
  if (!parser_) return false;
  if (bodyFailed_ || expectContinue_ || parser_->chunked()) return true;
  const auto length = parser_->content_length();
  return !length || *length > kMaxDiscard;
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

}  // namespace morgenfeld::platform::http::detail
