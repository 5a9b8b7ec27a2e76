/*
 * Builds the file record from its parts or as a copy of what a store's information object reports.
 */
#include "internal/filesystem/model.h"

#include <utility>

namespace morgenfeld::filesystem {

File::File(std::string name, int64_t size, uint32_t mode, Time modTime, bool isDir,
           std::string contentType, std::string path)
    : name_(std::move(name)),
      size_(size),
      mode_(mode),
      modTime_(modTime),
      isDir_(isDir),
      contentType_(std::move(contentType)),
      path_(std::move(path)) {}

File ParseToFile(const BasicFileInfo& file) {
  // The object's type decides, so a FileInfo with an empty content type still keeps its path.
  if (const auto* info = dynamic_cast<const FileInfo*>(&file)) {
    return File(info->Name(), info->Size(), info->Mode(), info->ModTime(), info->IsDir(),
                info->ContentType(), info->Path());
  }
  return File(file.Name(), file.Size(), file.Mode(), file.ModTime(), file.IsDir(), "", "");
}

}  // namespace morgenfeld::filesystem
