/*
 * Turns store calls into WebDAV requests and the replies into File records or StoreError values.
 * Each call has its path checked by Refuse, sends one request, and then tells a transport error
 * (StoreFailure) from an unexpected status (StatusFailure) before it looks at the content. ReadDir
 * and Stat both build their records with Entry, but a listing takes names from the href and Stat
 * takes the display name.
 */
#include "internal/filesystem/webdavstore.h"

#include <charconv>

#include "internal/filesystem/names.h"

namespace morgenfeld::filesystem {
namespace errors = platform::errors;
namespace webdav = platform::webdav;

namespace {

// No mode is read from the server; Entry gives each record one of these two.
constexpr uint32_t kFolderMode = ModeDir | 0775;
constexpr uint32_t kFileMode = 0664;

Error StoreFailure(std::string op, std::string path, Error cause) {
  return errors::Make<StoreError>(std::move(op), std::move(path), std::move(cause));
}

// Only "/" (or nothing) names the root folder itself.
bool IsRoot(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

// A refusal of a name is the request's fault and so, to the site, a missing file; but no visitor
// chose the root folder's name, so a refusal of that says our own set-up is wrong.
Error StatusFailure(std::string op, std::string path, int status) {
  const webdav::StatusClass kind = webdav::ClassifyStatus(status);
  // Worked out before the return below moves `path` away. A RequestFault for "/a" counts as
  // missing, the same status for "/" does not.
  const bool missing = kind == webdav::StatusClass::Missing ||
                       (kind == webdav::StatusClass::RequestFault && !IsRoot(path));
  return StoreFailure(std::move(op), std::move(path),
                      errors::Make<StatusCodeError>(status, missing));
}

// The not-found error of `op` for a path that InvalidName refuses, or none: the server is not
// asked what cannot exist, and its refusal cannot pass for trouble with the server.
Error Refuse(std::string_view op, const std::string& path) {
  std::string reason = InvalidName(path);
  if (reason.empty()) return {};
  return StoreFailure(std::string(op), path, errors::Make<InvalidNameError>(std::move(reason)));
}

// The last element of a "/"-separated path: "." for empty text, "/" for slashes only.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop leaves one slash of "///"; without this case the search below would find it at 0 and
  // return empty text.
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The whole text must be a number: "+42" gives 42, the plus being skipped because from_chars
// rejects it, while "", "12 kB" and a value too big for int64_t give 0.
int64_t ContentLength(const std::string& text) {
  int64_t n = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  return ec == std::errc() && ptr == end && begin != end ? n : 0;
}

// A missing or malformed date becomes the epoch, so it doesn't fail the whole listing.
Time ModTime(const std::string& text) {
  auto [t, err] = platform::codec::ParseHTTPDate(text);
  return err ? platform::codec::Epoch() : t;
}

// A folder's size is 0 whatever length the server states.
std::shared_ptr<const File> Entry(std::string name, std::string path, const webdav::Props& p) {
  if (p.isCollection) {
    return std::make_shared<const File>(std::move(name), 0, kFolderMode, ModTime(p.lastModified),
                                        true, p.contentType, std::move(path));
  }
  return std::make_shared<const File>(std::move(name), ContentLength(p.contentLength), kFileMode,
                                      ModTime(p.lastModified), false, p.contentType,
                                      std::move(path));
}

// `r.props` must be set, as the fallback reads it. An href of "/docs/a%20b/" gives "a b".
std::string EntryName(const webdav::Response& r) {
  auto [decoded, err] = webdav::PathUnescape(r.href);
  return err ? r.props->displayName : Base(decoded);
}

}  // namespace

// `client` must not be null: the methods use it unchecked.
WebDavStore::WebDavStore(std::shared_ptr<const webdav::Client> client)
    : client_(std::move(client)) {}

Result<std::string> WebDavStore::Read(const std::string& path) const {
  if (Error refused = Refuse("ReadStream", path)) return refused;
  auto [reply, err] = client_->Get(path);
  if (err) return StoreFailure("GET", path, err);
  if (reply.status != 200) return StatusFailure("ReadStream", path, reply.status);
  return std::move(reply.body);
}

Result<std::vector<InfoPtr>> WebDavStore::ReadDir(const std::string& path) const {
  std::string folder = path;
  // "docs" becomes "/docs/" and "" becomes "/". This line also leaves `folder` non-empty, which
  // the call to back() below needs.
  if (folder.empty() || folder.front() != '/') folder.insert(0, "/");
  if (folder.back() != '/') folder += '/';
  if (Error refused = Refuse("PROPFIND", folder)) return refused;
  auto [reply, err] = client_->Propfind(folder, 1);
  if (err) return StoreFailure("PROPFIND", folder, err);
  if (reply.status != 207) return StatusFailure("PROPFIND", folder, reply.status);
  const auto& responses = reply.responses;
  // The first response is taken to be the folder itself; an empty answer or one without properties
  // there also ends as 405.
  if (responses.empty() || !responses.front().props || !responses.front().props->isCollection) {
    return StatusFailure("ReadDir", folder, 405);
  }
  std::vector<InfoPtr> entries;
  // Cannot wrap below zero, since an empty answer has already returned.
  entries.reserve(responses.size() - 1);
  for (size_t i = 1; i < responses.size(); ++i) {
    const auto& r = responses[i];
    if (!r.props) continue;
    std::string name = EntryName(r);
    // Copies `name` before it is moved into the record; under "/docs/" a subfolder "img" gets the
    // path "/docs/img/".
    std::string entryPath = folder + name;
    if (r.props->isCollection) entryPath += '/';
    entries.push_back(Entry(std::move(name), std::move(entryPath), *r.props));
  }
  return entries;
}

std::pair<InfoPtr, Error> WebDavStore::Stat(const std::string& path) const {
  if (Error refused = Refuse("PROPFIND", path)) return {nullptr, refused};
  auto [reply, err] = client_->Propfind(path, 0);
  if (err) return {nullptr, StoreFailure("PROPFIND", path, err)};
  if (reply.status != 207) return {nullptr, StatusFailure("PROPFIND", path, reply.status)};
  // The first response with properties is the answer; later ones are ignored.
  for (const auto& r : reply.responses) {
    if (!r.props) continue;
    std::string entryPath = path;
    if (r.props->isCollection && (entryPath.empty() || entryPath.back() != '/')) entryPath += '/';
    return {Entry(r.props->displayName, std::move(entryPath), *r.props), {}};
  }
  // A 207 without properties is a plain failure with no status code in its cause.
  return {nullptr,
          StoreFailure("PROPFIND", path, errors::New("the answer holds no readable properties"))};
}

std::shared_ptr<WebDavStore> NewWebDavStore(std::shared_ptr<const webdav::Client> client) {
  return std::make_shared<WebDavStore>(std::move(client));
}

}  // namespace morgenfeld::filesystem
