// The content store answered by a WebDAV server, one request per call.
#pragma once

#include <memory>

#include "internal/filesystem/model.h"
#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::filesystem {

// FS over a WebDAV folder. Read is a GET; ReadDir and Stat are PROPFINDs of depth 1 and 0. The
// entries are File records. Errors are StoreError values: "ReadStream" or "PROPFIND" with a
// StatusCodeError for an unexpected status, "ReadDir" with status 405 for a folder listing of
// something that is not a folder, and "GET" or "PROPFIND" with the transport error as cause.
// Statuses that webdav::ClassifyStatus calls Missing or RequestFault (the latter for any path but
// the root folder), and the listing of something that is not a folder, are the not-found signal
// (IsNotFound). A path that no file can have (a segment over 255 bytes, with a NUL byte, or "."
// or "..") is not sent: its error is "ReadStream" or "PROPFIND" with an InvalidNameError, also
// the not-found signal. Holds no state between calls; safe from many threads.
class WebDavStore final : public FS {
 public:
  explicit WebDavStore(std::shared_ptr<const platform::webdav::Client> client);

  Result<std::string> Read(const std::string& path) const override;
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override;
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override;

 private:
  std::shared_ptr<const platform::webdav::Client> client_;
};

// A WebDavStore over `client`.
std::shared_ptr<WebDavStore> NewWebDavStore(std::shared_ptr<const platform::webdav::Client> client);

}  // namespace morgenfeld::filesystem
