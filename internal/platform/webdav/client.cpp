#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {
namespace {

// Bounds on what one answer may hold, so a broken or hostile server cannot exhaust memory.
constexpr size_t kMaxFileBody = size_t{512} << 20;
constexpr size_t kMaxXMLBody = size_t{64} << 20;

constexpr const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/><d:getetag/>"
    "<d:getlastmodified/>"
    "</d:prop></d:propfind>";

// The system store that curl trusts by default; kept when an extra CA file is added.
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  size_t limit = 0;
  bool tooLarge = false;
};

size_t Collect(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->data.size() + n > body->limit) {
    body->tooLarge = true;
    return 0;  // makes curl abort the transfer
  }
  body->data.append(ptr, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

Headers MakeHeaders(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) list = curl_slist_append(list, line);
  return Headers(list);
}

// Refuses "." and ".." segments: servers and curl resolve them, which would let a crafted path
// (an image identifier, say) reach files outside the root folder.
errors::Error CheckPath(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return errors::New("webdav: path with a dot segment: " + std::string(path));
    }
    start = slash + 1;
  }
  return {};
}

}  // namespace

namespace detail {

// Easy handles waiting for reuse. Each keeps its own live connections, so a handle taken again
// talks over an open connection; the lock is held only to take or return a handle.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace detail

namespace {

struct Request {
  const char* method;
  std::string url;
  const curl_slist* headers = nullptr;
  const char* body = nullptr;
  size_t limit = 0;
};

// Sets everything a request needs on a freshly reset handle.
void Configure(CURL* h, const Request& r, const Client::Config& c, Body& body, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, c.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCAPath);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (r.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
  if (r.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(std::char_traits<char>::length(r.body)));
  }
  if (std::string_view(r.method) != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
}

std::pair<Reply, errors::Error> Perform(detail::HandlePool& pool, const Client::Config& config,
                                        const Request& r) {
  CURL* h = pool.Take();
  if (h == nullptr) return {{}, errors::New("curl: cannot create a handle")};
  Body body;
  body.limit = r.limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(h, r, config, body, errbuf);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  pool.Give(h);
  if (body.tooLarge) {
    return {{},
            errors::New("curl: answer larger than " + std::to_string(r.limit >> 20) + " MiB (" +
                        r.method + " " + r.url + ")")};
  }
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return {{}, errors::New("curl: " + detail + " (" + r.method + " " + r.url + ")")};
  }
  return {Reply{static_cast<int>(status), std::move(body.data)}, {}};
}

}  // namespace

Client::Client(Config config)
    : config_(std::move(config)), pool_(std::make_unique<detail::HandlePool>()) {
  GlobalInit();
  rootBase_ = config_.root;
  while (!rootBase_.empty() && rootBase_.back() == '/') rootBase_.pop_back();
}

Client::~Client() = default;

std::string Client::URL(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = rootBase_ + "/";
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    url += PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    url += '/';
    start = slash + 1;
  }
  return url;
}

std::pair<Reply, errors::Error> Client::Get(std::string_view path) const {
  if (errors::Error err = CheckPath(path)) return {{}, err};
  return Perform(*pool_, config_, Request{"GET", URL(path), nullptr, nullptr, kMaxFileBody});
}

std::pair<MultistatusReply, errors::Error> Client::Propfind(std::string_view path,
                                                            int depth) const {
  if (errors::Error err = CheckPath(path)) return {{}, err};
  // An empty Accept-Encoding ("name;" in curl's notation) asks for the body as it is.
  static const Headers depth0 = MakeHeaders(
      {"Depth: 0", "Content-Type: application/xml;charset=UTF-8",
       "Accept: application/xml,text/xml", "Accept-Charset: utf-8", "Accept-Encoding;", "Expect:"});
  static const Headers depth1 = MakeHeaders(
      {"Depth: 1", "Content-Type: application/xml;charset=UTF-8",
       "Accept: application/xml,text/xml", "Accept-Charset: utf-8", "Accept-Encoding;", "Expect:"});
  const Request r{"PROPFIND", URL(path), depth == 0 ? depth0.get() : depth1.get(), kPropfindBody,
                  kMaxXMLBody};
  auto [reply, err] = Perform(*pool_, config_, r);
  if (err) return {{}, err};
  MultistatusReply out;
  out.status = reply.status;
  if (reply.status != 207) return {std::move(out), {}};
  auto [responses, perr] = ParseMultistatus(reply.body);
  if (perr) return {{}, errors::Wrap(perr.Message() + " (PROPFIND " + r.url + ")", perr)};
  out.responses = std::move(responses);
  return {std::move(out), {}};
}

errors::Error Client::Connect() const {
  auto [reply, err] =
      Perform(*pool_, config_, Request{"OPTIONS", URL("/"), nullptr, nullptr, kMaxXMLBody});
  if (err) return err;
  if (reply.status < 200 || reply.status > 299) {
    return errors::New("webdav: OPTIONS " + URL("/") + " answered " + std::to_string(reply.status));
  }
  return {};
}

std::shared_ptr<Client> New(std::string root, std::string user, std::string password) {
  const char* ca = std::getenv("WEBDAV_CA_FILE");
  return std::make_shared<Client>(
      Client::Config{std::move(root), std::move(user), std::move(password), ca ? ca : ""});
}

}  // namespace morgenfeld::platform::webdav
