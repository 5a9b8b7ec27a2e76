#include "internal/platform/valkey/connection.h"

#include <hiredis/hiredis.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/valkey/reader.h"

namespace morgenfeld::platform::valkey {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const Error errClosed = errors::New("valkey: client closed");

// Large enough that one read takes the replies of a whole batch of pages.
constexpr size_t kReadBuffer = 256 * 1024;
// The write buffer a connection keeps between writes: a batch of page lookups fits many times.
constexpr size_t kKeptWriteBuffer = 1 << 20;

}  // namespace

ClientState::ClientState(Options options)
    : options(std::move(options)),
      key(task::Loop::NewKey()),
      health(this->options.backoff, this->options.redialPause) {}

void ClientState::Add(LoopConnection* conn, task::Loop& loop) {
  std::lock_guard lock(mu_);
  conns_.emplace_back(conn, &loop);
}

void ClientState::Remove(LoopConnection* conn) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [conn](const auto& entry) { return entry.first == conn; });
}

void ClientState::CloseAll() {
  std::lock_guard lock(mu_);
  // A connection is removed only while its loop is destroyed, after which no posted handler
  // runs; so a connection that a handler reaches is alive.
  // No structured binding: clang 14, which builds the fuzz targets, cannot capture one.
  for (const auto& entry : conns_) entry.second->Post([conn = entry.first] { conn->Close(); });
}

void LoopConnection::FreeReader::operator()(redisReader* reader) const { redisReaderFree(reader); }

LoopConnection::LoopConnection(std::shared_ptr<ClientState> state, task::Loop& loop)
    : state_(std::move(state)),
      loop_(loop),
      socket_(loop.context()),
      timer_(loop.context()),
      buf_(kReadBuffer) {
  state_->Add(this, loop_);
}

LoopConnection::~LoopConnection() { state_->Remove(this); }

Error LoopConnection::usable() {
  bool check = false;
  if (Error err = state_->health.Bypassed(check)) {
    if (check) startCheck();
    return err;
  }
  if (st_ == State::down) {
    if (Error err = dial()) return err;
  }
  if (st_ == State::closed) return errClosed;
  return {};
}

Reply LoopConnection::Do(std::span<const std::string_view> words) {
  if (Error err = usable()) return Reply::FromError(std::move(err));
  Reply reply;
  task::Event done;
  queue(words, done, reply);
  // While a dial is under way, the command waits in out_ until the connection is up.
  if (st_ == State::up) scheduleFlush();
  done.Wait();
  return reply;
}

Reply LoopConnection::DoAsking(std::span<const std::string_view> words) {
  if (Error err = usable()) return Reply::FromError(std::move(err));
  // Both are queued before this task waits, so no other caller's command comes between them.
  Reply asking, reply;
  task::Event askingDone, done;
  queue(std::initializer_list<std::string_view>{"ASKING"}, askingDone, asking);
  queue(words, done, reply);
  if (st_ == State::up) scheduleFlush();
  askingDone.Wait();
  done.Wait();
  return asking.Err() ? asking : reply;
}

void LoopConnection::queue(std::span<const std::string_view> words, task::Event& done,
                           Reply& reply) {
  AppendCommand(out_, words);
  waiting_.push_back({&done, &reply, {}});
  ++unwritten_;
}

Error LoopConnection::Open() {
  if (st_ == State::up) return {};
  if (st_ == State::closed) return errClosed;
  return dial();
}

void LoopConnection::Close() {
  st_ = State::closed;
  drop(errClosed);
}

Error LoopConnection::dial() {
  if (Error err = state_->health.DialPaused()) return err;
  st_ = State::dialling;
  Dialled dialled = Dial(loop_.context(), state_->options);
  if (st_ == State::closed) return errClosed;
  if (dialled.err) {
    st_ = State::down;
    drop(dialled.err);
    if (dialled.stalled) {
      state_->health.Stalled(dialled.err);
    } else {
      state_->health.DialFailed(dialled.err);
    }
    return dialled.err;
  }
  adopt(std::move(dialled));
  return {};
}

void LoopConnection::adopt(Dialled dialled) {
  socket_ = std::move(dialled.socket);
  peer_ = std::move(dialled.peer);
  // Reads are made by hand when the socket is readable (see readAvailable).
  error_code ignored;
  socket_.non_blocking(true, ignored);
  reader_.reset(NewReader());
  // The reader keeps up to 1 MiB of buffer between reads instead of giving back everything above
  // 16 KiB each time, which replies of a few kilobytes each would otherwise cause over and over.
  reader_->maxbuf = 1 << 20;
  st_ = State::up;
  armRead();
  write();
}

// Runs on this loop beside the calls, which fail at once until it succeeds.
void LoopConnection::startCheck() {
  task::Spawn(loop_, [state = state_, &loop = loop_] {
    // Reports a check that its loop ended before it could finish, so that a later call starts
    // another one.
    struct Outcome {
      Health& health;
      Error err = errors::New("valkey: check of the server ended early");
      ~Outcome() { health.Checked(err); }
    } outcome{state->health};
    Dialled dialled = Dial(loop.context(), state->options);
    outcome.err = dialled.err;
  });
}

// One write per turn of the loop: commands that callers issue in the same turn are appended to
// out_ until the posted flush runs.
void LoopConnection::scheduleFlush() {
  if (flushPosted_ || writing_) return;
  flushPosted_ = true;
  asio::post(loop_.context(), [this] {
    flushPosted_ = false;
    write();
  });
}

void LoopConnection::write() {
  if (writing_ || out_.empty() || st_ != State::up) return;
  // The deadlines start with the write, so that neither a dial nor a turn of the loop that ran
  // long counts against the server; a write that the server does not take counts.
  auto deadline = Clock::now() + state_->options.replyTimeout;
  for (auto it = waiting_.end() - static_cast<long>(unwritten_); it != waiting_.end(); ++it) {
    it->deadline = deadline;
  }
  unwritten_ = 0;
  wire_.swap(out_);
  out_.clear();
  writing_ = true;
  armTimer();
  asio::async_write(socket_, asio::buffer(wire_),
                    [this, generation = generation_](const error_code& ec, size_t) {
                      if (generation != generation_) return;
                      writing_ = false;
                      wire_.clear();
                      // A command of megabytes (an image body) leaves no buffer of its size
                      // behind on every loop that sent one.
                      if (wire_.capacity() > kKeptWriteBuffer) std::string().swap(wire_);
                      if (ec) return drop(TransportError("write", peer_, ec));
                      // What was issued during the write goes out now.
                      write();
                    });
}

void LoopConnection::armRead() {
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      [this, generation = generation_](const error_code& ec) { onReadable(generation, ec); });
}

void LoopConnection::onReadable(uint64_t generation, const error_code& ec) {
  if (generation != generation_ || st_ != State::up) return;
  if (ec) return drop(TransportError("read", peer_, ec));
  readAvailable();
  if (generation == generation_ && st_ == State::up) armRead();
}

// Reads what the socket holds without waiting. A read shorter than the buffer emptied the
// socket; any later bytes wake the waiting armRead again.
void LoopConnection::readAvailable() {
  while (st_ == State::up) {
    error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) return drop(TransportError("read", peer_, ec));
    if (Error err = take(buf_.data(), n)) return drop(err);
    if (n < buf_.size()) return;
  }
}

Error LoopConnection::take(const char* data, size_t size) {
  // The reader moves its unread rest to the front after every reply, so it gets small pieces:
  // fed a whole large read at once, it would copy most of it again for each reply.
  constexpr size_t piece = 16 * 1024;
  for (size_t off = 0; off < size; off += piece) {
    redisReaderFeed(reader_.get(), data + off, std::min(piece, size - off));
    while (true) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) {
        return errors::New(fmt::format("valkey: protocol error: {}", reader_->errstr));
      }
      if (reply == nullptr) break;
      if (waiting_.empty()) {
        freeReplyObject(reply);
        return errors::New("valkey: reply without a command");
      }
      Waiter w = waiting_.front();
      waiting_.pop_front();
      *w.reply = Reply(
          std::shared_ptr<const redisReply>(static_cast<redisReply*>(reply), freeReplyObject));
      w.done->Notify();
    }
  }
  return {};
}

void LoopConnection::armTimer() {
  if (timerArmed_ || waiting_.size() <= unwritten_ || st_ != State::up) return;
  timerArmed_ = true;
  timer_.expires_at(waiting_.front().deadline);
  timer_.async_wait(
      [this, generation = generation_](const error_code& ec) { onTimer(generation, ec); });
}

void LoopConnection::onTimer(uint64_t generation, const error_code& ec) {
  if (ec || generation != generation_) return;
  timerArmed_ = false;
  if (st_ != State::up) return;
  // A busy loop may run this before the read handler of replies that are already there.
  readAvailable();
  if (st_ != State::up || waiting_.size() <= unwritten_) return;
  if (waiting_.front().deadline <= Clock::now()) {
    Error err = TimeoutError("read", peer_);
    drop(err);
    state_->health.Stalled(err);
    return;
  }
  armTimer();
}

void LoopConnection::drop(const Error& err) {
  ++generation_;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  timerArmed_ = false;
  writing_ = false;
  wire_.clear();
  out_.clear();
  unwritten_ = 0;
  reader_.reset();
  if (st_ == State::up) st_ = State::down;
  auto waiters = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiters) {
    *w.reply = Reply::FromError(err);
    w.done->Notify();
  }
}

LoopConnection& ConnectionOf(const std::shared_ptr<ClientState>& state) {
  task::Loop* loop = task::Loop::Current();
  return loop->Local<LoopConnection>(
      state->key, [&] { return std::make_unique<LoopConnection>(state, *loop); });
}

}  // namespace morgenfeld::platform::valkey
