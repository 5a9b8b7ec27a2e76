/*
 * Sends WebDAV requests with curl and hands back status and body. Get, Propfind and Connect build
 * a Request, Perform makes sure it runs inside a task, and Transfer configures a handle borrowed
 * from the loop's Multi and waits for it there. Each loop has its own Multi, so handles are not
 * shared between threads. An HTTP error status is an ordinary Reply from Perform; only failed or
 * oversized transfers are errors at that level.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/platform/task/task.h"
#include "internal/platform/webdav/multi.h"
#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {
namespace {

// Bounds on what one answer may hold, so a broken or hostile server cannot exhaust memory.
constexpr size_t kMaxFileBody = size_t{512} << 20;
// Limits PROPFIND answers and also the body of the OPTIONS answer in Connect.
constexpr size_t kMaxXMLBody = size_t{64} << 20;

constexpr const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/><d:getetag/>"
    "<d:getlastmodified/>"
    "</d:prop></d:propfind>";

// The system store that curl trusts by default; kept when an extra CA file is added.
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

// Global initialisation must happen once, before curl is used, however many clients are built at
// the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the stack of Transfer for one request; curl holds a pointer to it through
// CURLOPT_WRITEDATA.
struct Body {
  std::string data;
  size_t limit = 0;
  bool tooLarge = false;
};

// curl calls this for each chunk. The size is checked before appending, so data never grows past
// limit, while an answer of exactly limit bytes still passes. tooLarge records why the transfer
// stopped, since curl itself reports only a write error.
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

// curl copies each line into the list, so the strings need not outlive the call; the returned
// Headers frees the list.
Headers MakeHeaders(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) list = curl_slist_append(list, line);
  return Headers(list);
}

// Refuses "." and ".." segments: servers and curl resolve them, which would let a crafted path
// (an image identifier, say) reach files outside the root folder.
errors::Error CheckPath(std::string_view path) {
  // Looks at whole segments only: "a/../b" is refused at its second segment, while "a/..b" passes.
  // Without a further slash the segment ends at the path's end, and start then moves past it,
  // which ends the loop; an empty path gives one empty segment.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return errors::New(errors::Code::kInvalidInput,
                         "webdav: path with a dot segment: " + std::string(path));
    }
    start = slash + 1;
  }
  return {};
}

}  // namespace

namespace detail {

// headers and body are borrowed and must stay valid until the transfer ends. limit has to be set:
// with 0, the first byte of an answer counts as too large.
struct Request {
  const char* method;
  std::string url;
  const curl_slist* headers = nullptr;
  const char* body = nullptr;
  size_t limit = 0;
};

}  // namespace detail

namespace {

using detail::Request;

// Sets everything a request needs on a freshly reset handle.
void Configure(CURL* h, const Request& r, const Client::Config& c, Body& body, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // CAINFO replaces curl's default bundle, so the system directory is named as well; otherwise
  // only servers signed by the extra CA would be accepted.
  if (!c.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, c.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCAPath);
  }
  // Connecting may take ten seconds at most, and the limit below covers the whole transfer,
  // connecting included.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (r.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
  if (r.body != nullptr) {
    // curl keeps this pointer without copying the text, and setting it turns the request into a
    // POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(std::char_traits<char>::length(r.body)));
  }
  // Replaces only the verb on the request line, so PROPFIND travels as a POST with another name
  // and OPTIONS as a GET with another name. GET is already the default of a reset handle.
  if (std::string_view(r.method) != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
}

}  // namespace

Client::Client(Config config)
    : config_(std::move(config)),
      key_(task::Loop::NewKey()),
      thread_(std::make_unique<task::Thread>()) {
  // Runs before any transfer can start, and so before a loop creates its Multi. Trailing slashes
  // of the root are then cut, because URL adds exactly one itself.
  GlobalInit();
  rootBase_ = config_.root;
  while (!rootBase_.empty() && rootBase_.back() == '/') rootBase_.pop_back();
}

Client::~Client() = default;

errors::Result<Reply> Client::Perform(const Request& r) const {
  if (task::InTask()) return Transfer(r);
  // One way through for every caller: a call from outside any task becomes a task of its own.
  errors::Result<Reply> out;
  // r and out are captured by reference, which works because RunOn returns only after the transfer
  // has ended.
  task::RunOn(thread_->loop(), [&] { out = Transfer(r); });
  return out;
}

errors::Result<Reply> Client::Transfer(const Request& r) const {
  task::Loop& loop = *task::Loop::Current();
  // The loop may outlive this client, so its multi handle is made from the loop alone.
  Multi& multi =
      loop.Local<Multi>(key_, [&loop] { return std::make_unique<Multi>(loop.context()); });
  // The lease holds the handle for the length of this call. The calling task is suspended in
  // multi.Perform, so other tasks of the loop can run transfers meanwhile, each with its own
  // handle, Body and errbuf.
  Multi::Lease easy = multi.Take();
  if (easy.get() == nullptr) return errors::New("curl: cannot create a handle");
  Body body;
  body.limit = r.limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(easy.get(), r, config_, body, errbuf);
  const CURLcode rc = multi.Perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Checked before rc, because the abort in Collect also makes rc an error and would hide the real
  // cause. The shift turns bytes into MiB: a limit of 64 << 20 is reported as 64.
  if (body.tooLarge) {
    return errors::New(errors::Code::kTooLarge, "curl: answer larger than " +
                                                    std::to_string(r.limit >> 20) + " MiB (" +
                                                    r.method + " " + r.url + ")");
  }
  if (rc != CURLE_OK) {
    // The buffer has the more specific text but may be left empty; the general text for the code
    // then stands in.
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return errors::New("curl: " + detail + " (" + r.method + " " + r.url + ")");
  }
  return Reply{static_cast<int>(status), std::move(body.data)};
}

// Escapes segment by segment so that the slashes between them stay separators: "/a/b" and "a/b"
// both give root/a/b. An empty path or "/" gives the root with one slash, and a trailing slash is
// kept, since the last segment is then empty.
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

errors::Result<Reply> Client::Get(std::string_view path) const {
  // The check works on the raw path, so it has to come before URL escapes and joins it.
  if (errors::Error err = CheckPath(path)) return err;
  return Perform(Request{"GET", URL(path), nullptr, nullptr, kMaxFileBody});
}

errors::Result<MultistatusReply> Client::Propfind(std::string_view path, int depth) const {
  if (errors::Error err = CheckPath(path)) return err;
  // An empty Accept-Encoding ("name;" in curl's notation) asks for the body as it is.
  static const Headers depth0 = MakeHeaders(
      {"Depth: 0", "Content-Type: application/xml;charset=UTF-8",
       "Accept: application/xml,text/xml", "Accept-Charset: utf-8", "Accept-Encoding;", "Expect:"});
  static const Headers depth1 = MakeHeaders(
      {"Depth: 1", "Content-Type: application/xml;charset=UTF-8",
       "Accept: application/xml,text/xml", "Accept-Charset: utf-8", "Accept-Encoding;", "Expect:"});
  // Any depth other than 0 is sent as 1. Both header lists are built once and only read
  // afterwards, so concurrent calls can share them.
  const Request r{"PROPFIND", URL(path), depth == 0 ? depth0.get() : depth1.get(), kPropfindBody,
                  kMaxXMLBody};
  auto [reply, err] = Perform(r);
  if (err) return err;
  MultistatusReply out;
  out.status = reply.status;
  // Only 207 carries a multistatus body. Any other status, 404 for instance, is returned without
  // an error and with no responses, so callers must look at status.
  if (reply.status != 207) return out;
  auto [responses, perr] = ParseMultistatus(reply.body);
  if (perr) return errors::Wrap(perr.Message() + " (PROPFIND " + r.url + ")", perr);
  out.responses = std::move(responses);
  return out;
}

// Succeeds on any 2xx answer from the root folder; unlike Get and Propfind, it turns every other
// status into an error.
errors::Error Client::Connect() const {
  auto [reply, err] = Perform(Request{"OPTIONS", URL("/"), nullptr, nullptr, kMaxXMLBody});
  if (err) return err;
  if (reply.status < 200 || reply.status > 299) {
    return errors::New("webdav: OPTIONS " + URL("/") + " answered " + std::to_string(reply.status));
  }
  return {};
}

std::shared_ptr<Client> New(std::string root, std::string user, std::string password,
                            std::string caFile) {
  return std::make_shared<Client>(
      Client::Config{std::move(root), std::move(user), std::move(password), std::move(caFile)});
}

}  // namespace morgenfeld::platform::webdav
