// A WebDAV client over HTTP(S) for one folder of a WebDAV server: GET, PROPFIND and an OPTIONS
// connection check, authenticated with basic auth. TLS peers are always verified. A call made in
// a task waits without holding its thread; every call has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::task {
class Thread;
}

namespace morgenfeld::platform::webdav {

namespace detail {
struct Request;
}

// The properties of one successful property set, as the server wrote them.
struct Props {
  std::string displayName;
  bool isCollection = false;
  std::string contentLength;
  std::string contentType;
  std::string etag;
  std::string lastModified;
};

// One response element of a multistatus answer.
struct Response {
  std::string href;
  // The first property set with status 200; empty when the element has none.
  std::optional<Props> props;
};

// Reads a multistatus document. Elements are matched by the namespace "DAV:" and their local
// name, whatever prefix the server uses. Documents with a DTD are refused (no entity tricks);
// malformed XML or another root element gives an error and no responses. Safe from many threads.
errors::Result<std::vector<Response>> ParseMultistatus(std::string_view xml);

// Percent-escapes one path segment: everything but letters, digits, "-_.~" and "$&+:=@".
std::string PathEscape(std::string_view segment);

// Percent-decodes text; an error for a "%" not followed by two hex digits.
errors::Result<std::string> PathUnescape(std::string_view text);

// What the status of a WebDAV answer says about the call, and so about the server.
enum class StatusClass {
  // 2xx: the server did what was asked.
  Success,
  // 404, 410: there is no resource of that name.
  Missing,
  // A refusal of the name asked for (400, 403, 405, 409, 414, 451): a name too long, one the
  // server forbids, or a path through a file. No resource of that name can be read, while the
  // server is reachable and takes our credentials.
  RequestFault,
  // Our own set-up is wrong: 401 and 407 (the credentials), and the other 4xx, which answer the
  // form of our requests rather than a name.
  SetupFault,
  // The server cannot serve now: 408, 429, every 5xx, and statuses no WebDAV read is answered
  // with (1xx, 3xx, out of range).
  Unavailable,
};

// The class of `status`. Safe from many threads.
StatusClass ClassifyStatus(int status);

// The answer to a GET or OPTIONS.
struct Reply {
  int status = 0;
  std::string body;
};

// The answer to a PROPFIND; `responses` is filled only for status 207.
struct MultistatusReply {
  int status = 0;
  std::vector<Response> responses;
};

class Client {
 public:
  struct Config {
    std::string root;  // the folder's URL; a trailing "/" is ignored
    std::string user;
    std::string password;
    // A PEM file of CA certificates trusted in addition to the system store; empty for none.
    std::string caFile;
    // How long one call may take in all, from connecting to the last byte of the answer.
    std::chrono::milliseconds timeout{10000};
  };

  // Starts the loop thread that runs the calls made outside any task; does not contact the
  // server. The destructor joins that thread: no call may still be running, and a client is not
  // destroyed from a task of its own loop.
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The URL of a path below the root: root + "/" + path without one leading "/", each segment
  // escaped with PathEscape.
  std::string URL(std::string_view path) const;

  // Each call below waits until the server answers, the connection fails or the deadline
  // (Config::timeout) passes. Inside a task it suspends only the task, and runs on the curl
  // multi handle of the task's loop; outside any task it blocks the calling thread while the
  // client's own loop thread runs it. A transport failure, the deadline included, is an error
  // whose text names the method and URL ("timed out" for the deadline), never the password.
  // Paths with a "." or ".." segment are refused with an error before anything is sent.
  // Connections are kept alive and reused per loop. Safe from many threads and tasks at once.

  // GET of the path; any status is a reply.
  errors::Result<Reply> Get(std::string_view path) const;
  // PROPFIND with the given depth (0 or 1) asking for displayname, resourcetype,
  // getcontentlength, getcontenttype, getetag and getlastmodified. A 207 body that is not a
  // multistatus document is an error.
  errors::Result<MultistatusReply> Propfind(std::string_view path, int depth) const;
  // OPTIONS of the root folder; an error unless the status is 2xx.
  errors::Error Connect() const;

 private:
  errors::Result<Reply> Perform(const detail::Request& request) const;
  errors::Result<Reply> Transfer(const detail::Request& request) const;

  Config config_;
  std::string rootBase_;
  // The key of this client's curl multi handle among each loop's values.
  uint64_t key_;
  // Runs the calls made outside any task.
  std::unique_ptr<task::Thread> thread_;
};

// A client for `root` with the user and password, trusting in addition the PEM file `caFile`
// when it is not empty, with the default deadline. Does not contact the server.
std::shared_ptr<Client> New(std::string root, std::string user, std::string password,
                            std::string caFile = "");

}  // namespace morgenfeld::platform::webdav
