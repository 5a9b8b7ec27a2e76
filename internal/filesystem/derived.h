// Files made from other files of the store (resized images, say), kept beside the file they were
// made from so that making one is paid once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/filesystem/model.h"

namespace morgenfeld::filesystem {

// Where derived files are kept. A derived file is named by the store path of its original, a
// variant name of the deriver's choosing (one original has several variants) and the version of
// the original it was made from (VersionOf), so that a changed original never gets a derived file
// of its old bytes. Implementations accept calls from many threads and tasks at once.
class DerivedStore {
 public:
  virtual ~DerivedStore() = default;
  // The bytes kept for `variant` of the file at `path` at `version`; nothing when none are kept,
  // when they were made from another version, or when the keeper cannot be asked.
  virtual std::optional<std::string> ReadDerived(const std::string& path, std::string_view variant,
                                                 std::string_view version) const = 0;
  // Keeps `bytes` as `variant` of the file at `path` at `version`. Failures are not reported: a
  // derived file that was not kept is made again.
  virtual void WriteDerived(const std::string& path, std::string_view variant,
                            std::string_view version, std::string_view bytes) const = 0;
};

// The version text of a file: its modification time and size, which change whenever its content
// does. Never contains a line feed. Safe from many threads.
std::string VersionOf(const BasicFileInfo& info);

}  // namespace morgenfeld::filesystem
