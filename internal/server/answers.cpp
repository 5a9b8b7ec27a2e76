#include "internal/server/answers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/translate/translate.h"
#include "internal/platform/encoding/encoding.h"
#include "web/layouts/layouts.h"

namespace morgenfeld::server {

namespace http = platform::http;
namespace errors = platform::errors;
namespace encoding = platform::encoding;

namespace {

// The longest answer held to be kept; longer ones go out as they are written.
constexpr size_t kMaxHeld = 1024 * 1024;

// Whether `path` may be one whose answers are kept, told cheaply: it begins with a language's
// segment or names the sitemap or the feed. The built-in files and the rest pass by at that.
bool mayBeKept(std::string_view path, const std::vector<std::string>& languages) {
  if (path == "/sitemap.xml" || path == "/feed.xml") return true;
  path.remove_prefix(std::min<size_t>(path.find_first_not_of('/'), path.size()));
  const std::string_view first = path.substr(0, path.find('/'));
  return std::find(languages.begin(), languages.end(), first) != languages.end();
}

// Whether the route of `r` is one whose answers are kept.
bool keptRoute(const http::Request& r, const RequestMetrics& routes) {
  const RouteKind kind = routes.Route(r.url->path);
  return kind == RouteKind::Home || kind == RouteKind::Page || kind == RouteKind::Feed;
}

// The key of the answer `r` gets, in `key`, when it is asked for in a way that may be kept (its
// route aside, which keptRoute tells); false otherwise.
bool keyOf(const http::Request& r, std::string& key) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (!r.url->rawQuery.empty() || r.target.find('?') != std::string::npos) return false;
  const encoding::Coding coding = encoding::Negotiate(r.header.Values("Accept-Encoding"));
  key.clear();
  key.push_back(web::layouts::WantsFragment(r) ? 'f' : 'd');
  key.push_back(static_cast<char>('0' + static_cast<int>(coding)));
  key.append(r.target);
  return true;
}

// Holds what the site writes for one request while it may be kept: of status 200 or 404,
// within kMaxHeld, unflushed. Once it may not, passes what it holds and everything after it on.
class HoldingWriter final : public http::ResponseWriter {
 public:
  explicit HoldingWriter(http::ResponseWriter& out) : out_(out) {}

  http::Header& header() override { return passing_ ? out_.header() : header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (passing_) return out_.WriteHeader(status);
    if ((status != 200 && status != 404) || header_.Has("Connection")) pass();
  }

  errors::Error Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (!passing_ && body_.size() + bytes.size() > kMaxHeld) pass();
    if (passing_) return out_.Write(bytes);
    body_.append(bytes);
    return {};
  }

  errors::Error Flush() override {
    if (!passing_) pass();
    return out_.Flush();
  }

  int Status() const override { return passing_ ? out_.Status() : status_; }

  bool holding() const { return !passing_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const http::Header& fields() const { return header_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  // Hands what is held to `out_`, from now on everything.
  void pass() {
    passing_ = true;
    for (const auto& [name, value] : header_.Fields()) out_.header().Add(name, value);
    if (status_ != 0) out_.WriteHeader(status_);
    if (!body_.empty()) (void)out_.Write(body_);
    body_.clear();
  }

  http::ResponseWriter& out_;
  http::Header header_;
  int status_ = 0;
  std::string body_;
  bool passing_ = false;
};

bool noStore(const http::Header& h) {
  for (const std::string& value : h.Values("Cache-Control")) {
    if (value.find("no-store") != std::string::npos) return true;
  }
  return false;
}

// The fields of `full`'s 304 as the delivery layer sends one: without Content-Encoding, which it
// sets only for a body (a 304 answer drops Content-Type and Content-Length itself).
http::Header notModifiedFields(const http::Header& full) {
  http::Header fields = full;
  fields.Del("Content-Encoding");
  return fields;
}

// The answer `held` holds as it would be kept.
std::shared_ptr<const KeptAnswer> answerOf(HoldingWriter& held, uint64_t version,
                                           std::optional<platform::codec::Time> until) {
  auto answer = std::make_shared<KeptAnswer>();
  answer->version = version;
  answer->until = until;
  answer->full =
      std::make_shared<const http::PreparedAnswer>(held.status(), held.fields(), held.TakeBody());
  if (held.status() == 200) answer->tag = held.fields().Get("ETag");
  if (!answer->tag.empty()) {
    answer->notModified =
        std::make_shared<const http::PreparedAnswer>(304, notModifiedFields(held.fields()), "");
  }
  return answer;
}

void send(http::ResponseWriter& w, const http::Request& r, const KeptAnswer& answer) {
  if (answer.notModified && http::NoneMatch(r, answer.tag)) {
    http::WritePrepared(w, answer.notModified);
  } else {
    http::WritePrepared(w, answer.full);
  }
}

// Whether the answer made for `inner` may be kept.
bool keepable(const HoldingWriter& held, const http::Request& inner) {
  if (inner.ctx.Err() || noStore(held.fields())) return false;
  return held.status() == 404 || held.fields().Has("ETag");
}

}  // namespace

http::Middleware answersMiddleware(AnswersOptions options) {
  auto shared = std::make_shared<const AnswersOptions>(std::move(options));
  auto languages =
      std::make_shared<const std::vector<std::string>>(translate::New().SupportedLanguages());
  return [shared, languages](http::Handler next) -> http::Handler {
    return [shared, languages, next = std::move(next)](http::ResponseWriter& w,
                                                       const http::Request& r) {
      const AnswersOptions& o = *shared;
      const uint64_t version = o.changes->Version();
      // Each thread's key keeps its memory from request to request.
      thread_local std::string key;
      if (version == 0 || !mayBeKept(r.url->path, *languages) || !keyOf(r, key)) {
        return next(w, r);
      }
      // Only answers of the routes kept are found: the route is asked on the way in.
      if (auto kept = o.memory->Find(key, version, o.now)) return send(w, r, *kept);
      if (!keptRoute(r, *o.routes)) return next(w, r);
      o.memory->Missed();
      if (r.method != "GET") return next(w, r);
      // The key of this request, which the thread's may no longer be once `next` has run.
      std::string own = key;
      http::Request inner = r.WithContext(page::WithSchedule(r.ctx));
      inner.header.Del("If-None-Match");
      const uint64_t failures = o.storeFailures ? o.storeFailures() : 0;
      HoldingWriter held(w);
      next(held, inner);
      if (!held.holding()) return;
      const bool keep =
          keepable(held, inner) && (!o.storeFailures || o.storeFailures() == failures);
      std::shared_ptr<const KeptAnswer> answer =
          answerOf(held, version, page::ScheduleOf(inner.ctx));
      send(w, r, *answer);
      if (keep && o.changes->Version() == version) o.memory->Keep(std::move(own), answer);
    };
  };
}

}  // namespace morgenfeld::server
