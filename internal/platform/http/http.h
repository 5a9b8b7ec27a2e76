// The HTTP model the site's handlers are written against: requests that share one URL record,
// a response writer with implicit status and content sniffing, the pattern router, the static
// file server, redirects and the server itself. Beast and Asio stay inside this folder's .cpp
// files and its detail/ headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::http {

// Header fields in arrival order; names compare without regard to case. Not thread-safe.
class Header {
 public:
  // The first value of `name`, or empty text.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The parts of the request target. `path` is percent-decoded; `rawQuery` is as received.
struct URL {
  std::string path;
  // The escaped path as received, when it is not the standard escaping of `path` ("/a%2Fb");
  // otherwise empty. Ignored once `path` no longer decodes from it.
  std::string rawPath;
  std::string rawQuery;
};

// The escaped form of the URL's path, as it stands in a link: the received form when it still
// encodes `path`, otherwise `path` escaped afresh (unreserved bytes and "$&+,/:;=@" as they are).
std::string EscapedPath(const URL& url);

// `segment` as one path segment of an address: every byte but ASCII letters, digits and "-._~"
// percent-encoded (so "/" too).
std::string EscapeSegment(std::string_view segment);

// The query string parsed into names and values (application/x-www-form-urlencoded rules);
// malformed pairs are skipped.
std::multimap<std::string, std::string> ParseQuery(std::string_view rawQuery);

// Where a request's body comes from. The server reads a body from the connection only when the
// handler asks for it; a body no handler asks for is discarded after the answer when it is short
// (256 KiB at most, with a Content-Length), and otherwise the answer closes the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body (a chunked body joined), waiting for it to arrive within the request's read
  // time-out; "100 Continue" goes out first when the client expects it. An error when the body is
  // longer than 32 MiB ("http: request body too large"), malformed, cut off or late, or when the
  // connection has closed; the connection then closes after the answer. Later calls give the
  // same result. Called from the handler's task.
  virtual errors::Result<std::string> Read() = 0;
};

// One request. Copies share the URL record, so that a path rewritten in place by an inner layer
// is seen by every outer layer. Used by one thread at a time.
struct Request {
  std::string method;
  std::shared_ptr<URL> url = std::make_shared<URL>();
  std::string target;  // request target as received
  std::string proto;   // "HTTP/1.1" or "HTTP/1.0"
  Header header;
  std::shared_ptr<BodySource> body;  // null for a request without a body
  std::string remoteAddr;
  context::Context ctx = context::Context::Background();
  std::map<std::string, std::string, std::less<>> pathValues;

  // A copy that carries `c` and shares this request's URL record.
  Request WithContext(context::Context c) const;
  // The value the router bound to the wildcard `name`, or empty text.
  std::string PathValue(std::string_view name) const;
  // The body, read on this first call (see BodySource::Read); empty text without a body.
  errors::Result<std::string> ReadBody() const;
};

// The response side of one request. The status goes out with the first body bytes (200 when the
// handler set none) together with the header map as it was at WriteHeader (or the first Write);
// a missing Content-Type is sniffed from the first 512 bytes of a non-empty body. The body is
// held in a 32 KiB buffer: a handler that returns before it fills gets a Content-Length, a
// longer body is streamed chunked (HTTP/1.0: ended by closing the connection), unless the
// handler set Content-Length itself. HEAD responses carry the same header but no body; 1xx,
// 204 and 304 carry no body. Used by one thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map; changes after the status was sent have no effect.
  virtual Header& header() = 0;
  // Sends the status line and header (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; waits for the network only when the buffer overflows. An error once the
  // connection has failed or the write time-out has passed, for a status without body, and for
  // bytes beyond a Content-Length the handler set.
  virtual errors::Error Write(std::string_view bytes) = 0;
  // Asks for the status, header and buffered bytes to go out ahead of what follows. The flush
  // is carried out by the next Write that brings bytes, which first sends them and waits until
  // they are written (the rest of a body without Content-Length is then chunked). A handler that
  // returns without writing more gets the very response it would have got without the flush.
  // An error once the connection has failed or closed.
  virtual errors::Error Flush() = 0;
  // The status the response goes out with, once it is fixed: that of the first WriteHeader (500
  // for a code outside 100 to 999), or 200 once bytes or a flush came first; 0 before. The
  // server's own writer knows it; other writers answer 0.
  virtual int Status() const { return 0; }
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;
using Middleware = std::function<Handler(Handler next)>;

// An answer that goes out many times the same: its status, its header fields and its body,
// with the header block formatted once (every field but Date and Connection, which each
// response adds as it would for any answer). The fields go out as the ordinary writer sends
// them: in their order, Content-Length last, and for a body without Content-Type and
// Content-Encoding a Content-Type sniffed from it. Immutable once made; any thread.
class PreparedAnswer {
 public:
  // Body bytes that stay valid and unchanged for as long as the answer and every response that
  // sends it (bytes built into the executable, say): the answer points at them, copying nothing.
  struct LastingBody {
    std::string_view bytes;
  };

  // `fields` in their order; for a status that carries a body, Content-Length is set from
  // body.size() (replacing one in `fields`); Date, Connection and Transfer-Encoding in `fields`
  // are dropped, as are fields with invalid names. A status without a body (1xx, 204, 304)
  // drops `body` and Content-Length, and a 304 its Content-Type. A status outside 100 to 999
  // becomes 500.
  PreparedAnswer(int status, const Header& fields, std::string body);
  PreparedAnswer(int status, const Header& fields, LastingBody body);
  PreparedAnswer(const PreparedAnswer&) = delete;
  PreparedAnswer& operator=(const PreparedAnswer&) = delete;

  int Status() const { return status_; }
  // The fields as they go out, Content-Length included.
  const Header& Fields() const { return fields_; }
  std::string_view Body() const { return body_; }
  // The memory the answer holds, roughly (fields, block and body), for a memory bound.
  size_t Bytes() const;
  // The head as formatted once: the HTTP/1.1 status line and Fields(), without the blank line
  // that ends a head.
  std::string_view Block() const { return block_; }

 private:
  // Reads `fields` and formats the block, once status_ and body_ are set.
  void Build(const Header& fields);

  int status_;
  Header fields_;
  std::string block_;
  std::string owned_;
  std::string_view body_;
};

// Sends `answer` whole on `w`, which has sent nothing yet. Fields already in w's header map are
// replaced by the answer's fields of the same name; the others go out after the answer's fields,
// read as WriteHeader reads them (Content-Length and Transfer-Encoding dropped, "Connection:
// close" closing the connection, a Date of their own sent in place of the current one). On the
// server's own writer the prepared block and the body go out in one write without copying the
// body, and `answer` is kept alive until the bytes are written; w.Status() reports the answer's
// status afterwards, and later writes fail. On any other writer, and on one whose status is set
// already, it goes through header(), WriteHeader and Write. A HEAD request gets the head only
// (same Content-Length), a 304 answer carries no body. Called from the handler's task.
void WritePrepared(ResponseWriter& w, std::shared_ptr<const PreparedAnswer> answer);

// Status text of a code ("Found", "Not Found", ...); empty for unknown codes. Thread-safe, as
// are all free functions here.
std::string_view StatusText(int status);

// Whether the client already holds the representation tagged `etag`: an If-None-Match field of
// `r` (all its lines count as one list) is "*" or names `etag` by the weak comparison. A
// malformed member ends its line. Without a tag of its own (`etag` empty) only "*" matches.
bool NoneMatch(const Request& r, std::string_view etag);

// Adds `token` to the Vary field of `h` unless it stands there already (compared without regard
// to case) or Vary is "*".
void AddVary(Header& h, std::string_view token);

// Replies with the plain-text `message` and its line feed, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and status `status`.
void Error(ResponseWriter& w, std::string_view message, int status);

// Replies with a redirect to `url` with status `status`: Location is `url` with a relative path
// resolved against the request path and cleaned (a trailing "/" kept) and non-ASCII bytes
// percent-encoded; GET and HEAD without a content type get "text/html; charset=utf-8", and GET a
// one-line body "<a href=\"URL\">Status Text</a>.\n".
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The content type of `data` by the sniffing rules (first 512 bytes): HTML, XML, PDF, text,
// images, fonts, archives, media; "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

// The content type of a file name's extension (".css" -> "text/css; charset=utf-8"), or empty
// text when the extension is unknown.
std::string TypeByExtension(std::string_view name);

// Lexical cleaning of a "/"-separated path, rooted or relative: no empty or "." segments, ".."
// removing the segment before it (kept at the front of a relative path, dropped at the root), no
// trailing "/"; an empty result reads ".". Never fails; any thread.
std::string PathClean(std::string_view path);
// PathClean of `path` made rooted: one leading "/", no empty, "." or ".." segments, no trailing
// "/".
std::string CleanPath(std::string_view path);

// A read-only tree of files built into the executable. Entries are kept in byte order of their
// names. Safe to read from many threads.
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool isDir = false;
    std::string_view data;  // file content; empty for folders
    std::vector<Entry> children;
  };

  // A tree over `root`, a folder entry whose name is ".".
  explicit FileTree(std::shared_ptr<const Entry> root);
  // An empty tree: a root folder with nothing in it.
  FileTree();
  // The entry at a "/"-separated path ("." or "" is the root); nullptr when missing.
  const Entry* Open(std::string_view path) const;
  // The folder at `path` as a tree of its own; an error when it is missing or not a folder.
  errors::Result<FileTree> Sub(std::string_view path) const;
  // Visits every entry depth first, a folder before its contents, children in byte order, with
  // its path relative to the root ("." for the root). Stops at the first error `visit` returns
  // and returns it.
  errors::Error Walk(
      const std::function<errors::Error(std::string_view path, const Entry& e)>& visit) const;

 private:
  std::shared_ptr<const Entry> owner_;
  const Entry* root_;
};

// A handler that serves the files of `tree` for any method: content type by extension, else
// sniffed; single and multiple byte ranges; conditional requests without modification times;
// a folder without trailing "/" redirected to it, with it answered by its index.html or an HTML
// listing; a missing file 404 "404 page not found"; a path with a ".." segment 400. Its error
// answers drop Cache-Control, Content-Encoding, Etag and Last-Modified. Responses are sent from
// the tree's bytes, which must outlive every response begun. With `contentEncoding` set, the
// tree holds its files in that coding: a whole file (200) goes out with that Content-Encoding and
// the length of the encoded bytes, and Range is ignored. Safe from many threads.
Handler FileServer(FileTree tree, std::string contentEncoding = {});

// The pattern router. Patterns are "[METHOD ]PATH" with {name} and {$} wildcards; "GET" also
// matches HEAD; the most specific pattern wins; unclean paths get 301 to the clean form. Filled at
// start-up from one thread, then read by many.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. An invalid pattern, or one that conflicts with an earlier
  // registration (matches some request equally specifically), is logged with the reason at Error
  // and not registered; it becomes Err(), and every later call does nothing.
  void Handle(std::string_view pattern, Handler handler);
  // The first registration that failed; empty while none has.
  const errors::Error& Err() const;
  // Dispatches one request: 301 to the cleaned path for unclean ones (and to "/x/" for "/x"
  // when only "/x/" matches), 404 "404 page not found" without a match, 405 with "Allow" when
  // only other methods match; a matched handler gets a request copy with its path values.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // A handler that dispatches through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Timeouts {
  // The whole request, header and body, counted from its first byte.
  std::chrono::milliseconds read{10'000};
  // Writing the response, counted from the end of the request header.
  std::chrono::milliseconds write{30'000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle{60'000};
};

// How much of a request's header the server holds in memory.
struct Limits {
  // One request's header, request line included; a longer one gets 431 and the connection
  // closes.
  size_t header = size_t{64} << 10;
  // The header bytes being read on all connections of the server together, beyond the first
  // 4 KiB of each (which every connection may always use); a request whose header needs more
  // than is left gets 503 and its connection closes.
  size_t headerBudget = size_t{64} << 20;
};

// What ListenAndServe returns after Close or Shutdown.
inline const errors::Error ErrServerClosed = errors::New("http: Server closed");

// The HTTP/1.1 and 1.0 server. It runs one task::Loop per core (or as many as the constructor
// asks for), each on a thread of its own (the thread that calls ListenAndServe runs the first),
// and no other threads: a connection belongs to the loop it was handed to when accepted, and
// every request on it runs its handler as a task on that loop once its header has arrived (the
// body is read when the handler asks). A handler that waits (task::Event, task::Sleep, or a
// client that waits that way) suspends its task, and the loop serves other requests meanwhile; a
// handler that blocks its thread instead holds up every connection of its loop. Writes that must
// wait for the socket suspend the task in the same way. An exception escaping a handler closes
// its connection and is logged; the process goes on. Request headers are held to `limits`,
// bodies to 32 MiB. Obs-fold (a field line that begins with a space or a tab) gets 400.
class Server {
 public:
  // `threads` is the number of loops; 0 runs one per core.
  Server(std::string addr, Handler handler, Timeouts timeouts = {}, unsigned threads = 0,
         Limits limits = {});
  ~Server();
  Server(Server&&) noexcept;

  const std::string& Addr() const { return addr_; }
  // Listens on `addr` (":PORT": all local addresses, IPv6 dual-stack, IPv4 where IPv6 is missing;
  // "HOST:PORT" or "[IPV6]:PORT": that address only) and serves until the process ends. Returns
  // only with an error: an invalid address, a port that cannot be bound, or a failed accept loop
  // ("listen tcp :8080: bind: address already in use"); ErrServerClosed after Close or Shutdown.
  errors::Error ListenAndServe();
  // Stops listening, closes every connection and lets ListenAndServe return ErrServerClosed once
  // the running handlers have finished. May be called from any thread, also before
  // ListenAndServe (which then returns at once) and during a Shutdown, which it cuts short.
  void Close();
  // Stops listening at once (new connections are refused) and closes the connections that wait
  // for a request of which no byte has arrived; every request being read or served goes on to
  // its end, its response carrying "Connection: close" when its head has not gone out yet, and
  // then its connection closes. No further request is started on any connection: a pipelined one
  // behind it goes unanswered. ListenAndServe returns ErrServerClosed once no connection is
  // left; when `grace` passes first, the rest are closed as Close closes them and it returns once
  // their handlers have ended. Returns at once, without waiting for any of this. May be called
  // from any thread, also before ListenAndServe (which then returns at once); only the first of
  // several calls counts.
  void Shutdown(std::chrono::milliseconds grace);
  // The connections open now: accepted and not yet closed. May be called from any thread.
  int64_t OpenConnections() const;
  // The bytes of Limits::headerBudget that the headers being read hold now. May be called from
  // any thread.
  int64_t HeaderBytes() const;

 private:
  struct Control;
  std::string addr_;
  Handler handler_;
  Timeouts timeouts_;
  unsigned threads_;
  Limits limits_;
  std::shared_ptr<Control> control_;
};

}  // namespace morgenfeld::platform::http
