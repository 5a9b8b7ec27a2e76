#include "internal/platform/valkey/valkey.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/valkey/connection.h"

namespace morgenfeld::platform::valkey {
namespace {

const char* typeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "simple string";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

Error wrongType(const redisReply& r, const char* want) {
  return errors::New(fmt::format("valkey: {} reply where {} was expected", typeName(r.type), want));
}

const Error errNoReply = errors::New("valkey: no reply");

}  // namespace

bool IsNil(const Error& err) { return errors::Is(err, ErrNil); }

Reply Reply::FromError(Error err) {
  Reply r;
  r.err_ = std::move(err);
  return r;
}

Error Reply::Err() const {
  if (err_) return err_;
  if (!reply_) return errNoReply;
  if (reply_->type == REDIS_REPLY_ERROR) {
    return errors::Make<ReplyError>(std::string(reply_->str, reply_->len));
  }
  return {};
}

std::pair<std::string, Error> Reply::AsBytes() const {
  if (Error err = Err()) return {{}, err};
  switch (reply_->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return {std::string(reply_->str, reply_->len), {}};
    case REDIS_REPLY_NIL:
      return {{}, ErrNil};
    default:
      return {{}, wrongType(*reply_, "a string")};
  }
}

std::pair<std::string, Error> Reply::AsText() const { return AsBytes(); }

std::pair<int64_t, Error> Reply::AsInt64() const {
  if (Error err = Err()) return {0, err};
  if (reply_->type == REDIS_REPLY_NIL) return {0, ErrNil};
  if (reply_->type != REDIS_REPLY_INTEGER) return {0, wrongType(*reply_, "an integer")};
  return {reply_->integer, {}};
}

ScanPage Reply::AsScan() const {
  ScanPage page;
  if (Error err = Err()) {
    page.err = err;
    return page;
  }
  const redisReply& r = *reply_;
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || r.element[0]->type != REDIS_REPLY_STRING ||
      r.element[1]->type != REDIS_REPLY_ARRAY) {
    page.err = wrongType(r, "a scan reply");
    return page;
  }
  const redisReply& cursor = *r.element[0];
  auto [end, ec] = std::from_chars(cursor.str, cursor.str + cursor.len, page.cursor);
  if (ec != std::errc() || end != cursor.str + cursor.len) {
    page.cursor = 0;
    page.err = errors::New("valkey: scan cursor is not a number");
    return page;
  }
  const redisReply& keys = *r.element[1];
  page.keys.reserve(keys.elements);
  for (size_t i = 0; i < keys.elements; ++i) {
    const redisReply& key = *keys.element[i];
    if (key.type != REDIS_REPLY_STRING) {
      page = ScanPage{};
      page.err = wrongType(key, "a key");
      return page;
    }
    page.keys.emplace_back(key.str, key.len);
  }
  return page;
}

// One connection place of the client: holds the current connection and replaces a broken one.
// Callers that arrive while a connection is being dialled wait for that attempt and share its
// outcome instead of dialling one after another; for a short while after a failed attempt they
// get its error at once, so that a server that is down does not add a dial to every call.
class Client::Slot {
 public:
  explicit Slot(const Options& options) : options_(options) {}

  std::pair<std::shared_ptr<Connection>, Error> Get() {
    std::unique_lock lock(mu_);
    if (conn_ && !conn_->Broken()) return {conn_, {}};
    if (!dialling_ && lastErr_ && std::chrono::steady_clock::now() < retryAt_) {
      return {nullptr, lastErr_};
    }
    if (dialling_) {
      uint64_t attempt = attempts_;
      cv_.wait(lock, [&] { return attempts_ != attempt; });
      if (conn_ && !conn_->Broken()) return {conn_, {}};
      return {nullptr, lastErr_ ? lastErr_ : errNoReply};
    }
    dialling_ = true;
    std::shared_ptr<Connection> old = std::move(conn_);
    lock.unlock();
    // Dropping the broken connection joins its reader thread, so it happens outside the lock.
    old.reset();
    auto [conn, err] = Connection::Open(options_);
    lock.lock();
    dialling_ = false;
    ++attempts_;
    conn_ = conn;
    lastErr_ = err;
    retryAt_ = std::chrono::steady_clock::now() + options_.redialPause;
    cv_.notify_all();
    return {conn, err};
  }

 private:
  const Options& options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Connection> conn_;
  bool dialling_ = false;
  uint64_t attempts_ = 0;
  Error lastErr_;
  std::chrono::steady_clock::time_point retryAt_;
};

Client::Client(Options options) : options_(std::move(options)) {
  int n = options_.connections < 1 ? 1 : options_.connections;
  for (int i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>(options_));
}

Client::~Client() = default;

std::pair<std::shared_ptr<Client>, Error> Client::New(Options options) {
  std::shared_ptr<Client> client(new Client(std::move(options)));
  for (auto& slot : client->slots_) {
    if (auto [conn, err] = slot->Get(); err) return {nullptr, err};
  }
  return {client, {}};
}

Reply Client::Do(const std::vector<std::string>& words) const {
  if (words.empty()) return Reply::FromError(errors::New("valkey: empty command"));
  std::string command = Connection::Format(words);
  Slot& slot = *slots_[next_.fetch_add(1, std::memory_order_relaxed) % slots_.size()];
  auto [conn, err] = slot.Get();
  if (err) return Reply::FromError(err);
  return conn->Do(command);
}

}  // namespace morgenfeld::platform::valkey
