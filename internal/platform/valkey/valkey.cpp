#include "internal/platform/valkey/valkey.h"

#include <hiredis/hiredis.h>

#include <charconv>

#include <fmt/format.h>

#include "internal/platform/task/task.h"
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

Result<std::string_view> Reply::AsView() const {
  if (Error err = Err()) return err;
  switch (reply_->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string_view(reply_->str, reply_->len);
    case REDIS_REPLY_NIL:
      return ErrNil;
    default:
      return wrongType(*reply_, "a string");
  }
}

Result<std::string> Reply::AsBytes() const {
  auto [view, err] = AsView();
  if (err) return err;
  return std::string(view);
}

Result<std::string> Reply::AsText() const { return AsBytes(); }

Result<int64_t> Reply::AsInt64() const {
  if (Error err = Err()) return err;
  if (reply_->type == REDIS_REPLY_NIL) return ErrNil;
  if (reply_->type != REDIS_REPLY_INTEGER) return wrongType(*reply_, "an integer");
  return static_cast<int64_t>(reply_->integer);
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

namespace {

// The connection of the calling task's loop, made on the loop's first call.
LoopConnection& loopConnection(const std::shared_ptr<ClientState>& state) {
  task::Loop* loop = task::Loop::Current();
  return loop->Local<LoopConnection>(
      state->key, [&] { return std::make_unique<LoopConnection>(state, *loop); });
}

}  // namespace

Client::Client(Options options)
    : state_(std::make_shared<ClientState>(std::move(options))),
      thread_(std::make_unique<task::Thread>()) {}

Client::~Client() {
  state_->CloseAll();
  // Joins the client's own thread; its loop's connection goes with the loop.
  thread_.reset();
}

Result<std::shared_ptr<Client>> Client::New(Options options) {
  std::shared_ptr<Client> client(new Client(std::move(options)));
  Error err;
  task::RunOn(client->thread_->loop(), [&] { err = loopConnection(client->state_).Open(); });
  if (err) return err;
  return client;
}

Reply Client::Do(std::span<const std::string_view> words) const {
  if (words.empty()) return Reply::FromError(errors::New("valkey: empty command"));
  if (task::InTask()) return loopConnection(state_).Do(words);
  Reply reply;
  task::RunOn(thread_->loop(), [&] { reply = loopConnection(state_).Do(words); });
  return reply;
}

bool Client::IsCluster() const { return false; }

std::vector<std::string> Client::Primaries() const { return state_->options.addresses; }

}  // namespace morgenfeld::platform::valkey
