/*
 * Turns wire replies into typed results and sends each command to a single server or to a cluster.
 * A call outside a task is first moved to the client's own loop; then route uses the cluster if
 * one is set, and the loop's connection otherwise. A client can become a cluster's client in New
 * or later, after a redirect, and never goes back. Accessors on Reply check Err first, so
 * transport failures and server errors come out the same way whichever type was asked for.
 */
#include "internal/platform/valkey/valkey.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "internal/platform/task/task.h"
#include "internal/platform/valkey/cluster.h"
#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/reader.h"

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

// Names the type that arrived as well as the one wanted: AsInt64 on a status reply gives "valkey:
// simple string reply where an integer was expected".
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

namespace {

// A reply read back from its wire form, so that a made reply is one the reader could have made.
Reply fromWire(const std::string& wire) {
  // The reader is freed on every path out; the finished reply is detached from it and gets its own
  // deleter below.
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(NewReader(), redisReaderFree);
  void* raw = nullptr;
  if (!reader || redisReaderFeed(reader.get(), wire.data(), wire.size()) != REDIS_OK ||
      redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr) {
    return Reply::FromError(errors::New("valkey: could not build a reply"));
  }
  return Reply(std::shared_ptr<const redisReply>(static_cast<redisReply*>(raw), freeReplyObject));
}

// The length goes first, so bytes may hold line breaks or zeros: "foo" becomes $3, CRLF, foo,
// CRLF.
void appendBulk(std::string& out, std::string_view bytes) {
  fmt::format_to(std::back_inserter(out), "${}\r\n", bytes.size());
  out.append(bytes);
  out.append("\r\n");
}

}  // namespace

Reply Reply::FromInteger(int64_t value) { return fromWire(fmt::format(":{}\r\n", value)); }

// Builds the nested shape AsScan demands: an outer array of two, the cursor as a bulk string
// rather than an integer, then the array of keys. No keys gives an empty inner array, which is a
// valid page.
Reply Reply::FromScan(uint64_t cursor, std::span<const std::string> keys) {
  std::string wire = "*2\r\n";
  appendBulk(wire, std::to_string(cursor));
  fmt::format_to(std::back_inserter(wire), "*{}\r\n", keys.size());
  for (const auto& key : keys) appendBulk(wire, key);
  return fromWire(wire);
}

// The order matters: a stored error wins, then a missing reply, and only then is reply_
// dereferenced. An empty result therefore guarantees the accessors a non-null reply_. A nil reply
// is no error here; AsView and AsInt64 turn it into ErrNil themselves.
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
  // The view points into this reply, so the bytes are copied before they are handed out.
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
  // The element count is tested before the elements are touched. A bad inner shape is still
  // reported with the outer type, as an array reply where a scan reply was expected.
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || r.element[0]->type != REDIS_REPLY_STRING ||
      r.element[1]->type != REDIS_REPLY_ARRAY) {
    page.err = wrongType(r, "a scan reply");
    return page;
  }
  const redisReply& cursor = *r.element[0];
  auto [end, ec] = std::from_chars(cursor.str, cursor.str + cursor.len, page.cursor);
  // The whole string must be a number: "17x" parses as 17 but stops before the end, so the cursor
  // is set back to 0 and the page fails. An empty or overflowing cursor fails through ec.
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
      // Keys already collected are dropped, so a failed page never carries part of its keys.
      page = ScanPage{};
      page.err = wrongType(key, "a key");
      return page;
    }
    page.keys.emplace_back(key.str, key.len);
  }
  return page;
}

Client::Client(Options options)
    : state_(std::make_shared<ClientState>(std::move(options))),
      thread_(std::make_unique<task::Thread>()) {}

// The thread is joined by hand because members are destroyed in reverse order: owned_ would
// otherwise go before thread_, while the loop could still be running.
Client::~Client() {
  state_->CloseAll();
  if (Cluster* cluster = cluster_.load()) cluster->CloseAll();
  // Joins the client's own thread; its loop's connection goes with the loop.
  thread_.reset();
}

Result<std::shared_ptr<Client>> Client::New(Options options) {
  std::shared_ptr<Client> client(new Client(std::move(options)));
  Error err;
  // Runs on the client's own loop because connections belong to loops. RunOn has finished the
  // lambda when it returns, which is why err can be captured by reference and read below.
  task::RunOn(client->thread_->loop(), [&] {
    LoopConnection& conn = ConnectionOf(client->state_);
    err = conn.Open();
    if (err || client->state_->options.addresses.size() < 2) return;
    auto [map, clusterErr] = AskSlotMap(conn);
    // An error reply: a server without cluster support, used as with one address.
    if (clusterErr && errors::As<ReplyError>(clusterErr)) return;
    // Any other failure to read the slot map, such as a lost connection, makes New fail instead of
    // falling back to one server.
    err = clusterErr;
    if (!err) client->becomeCluster(std::move(map));
  });
  if (err) return err;
  return client;
}

void Client::becomeCluster(SlotMap map) const {
  // owned_ is filled before the pointer is published, so a thread that sees cluster_ set finds a
  // complete cluster behind it.
  owned_ = Cluster::Make(state_->options, std::move(map), thread_->loop());
  cluster_.store(owned_.get());
  // The first connection served only to find the cluster.
  state_->CloseAll();
}

namespace {

// Whether the server redirected the command, as only a cluster node does.
bool redirected(const Reply& reply) {
  const redisReply* raw = reply.Raw();
  if (raw == nullptr || raw->type != REDIS_REPLY_ERROR) return false;
  const std::string_view text(raw->str, raw->len);
  // The trailing space makes the whole first word match, as in "MOVED 3999 ...".
  return text.starts_with("MOVED ") || text.starts_with("ASK ");
}

}  // namespace

Reply Client::route(std::span<const std::string_view> words) const {
  if (Cluster* cluster = cluster_.load(std::memory_order_acquire)) return cluster->Do(words);
  Reply reply = ConnectionOf(state_).Do(words);
  if (redirected(reply)) return redirectedOnce(words, std::move(reply));
  return reply;
}

// A single address that redirects is a cluster's node: the client reads the slot map once, in
// the calling task, while other callers go on failing at once.
Reply Client::redirectedOnce(std::span<const std::string_view> words, Reply reply) const {
  // Only the caller that flips the flag reads the slot map; the rest get their redirect error
  // back. The flag is cleared on failure so that a later redirect tries again, and stays set after
  // success.
  if (becoming_.exchange(true)) return reply;
  auto [map, err] = AskSlotMap(ConnectionOf(state_));
  if (err) {
    becoming_ = false;
    return reply;
  }
  becomeCluster(std::move(map));
  // A redirected command was not executed by the node that refused it, so sending it again does
  // not apply it twice.
  return cluster_.load()->Do(words);
}

Reply Client::Do(std::span<const std::string_view> words) const {
  if (words.empty()) return Reply::FromError(errors::New("valkey: empty command"));
  if (task::InTask()) return route(words);
  Reply reply;
  // The caller blocks here until route is done, so words and reply may be captured by reference.
  task::RunOn(thread_->loop(), [&] { reply = route(words); });
  return reply;
}

bool Client::IsCluster() const { return cluster_.load() != nullptr; }

// Before a cluster is found, this is the configured address list, in its given order and with
// every alternative in it.
std::vector<std::string> Client::Primaries() const {
  Cluster* cluster = cluster_.load();
  return cluster != nullptr ? cluster->Primaries() : state_->options.addresses;
}

}  // namespace morgenfeld::platform::valkey
