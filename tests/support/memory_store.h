// An in-memory content store for tests whose listing order matters or whose store must fail in a
// way a real server cannot be made to. Folders list their entries in the order they were added.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/filesystem/model.h"
#include "internal/platform/codec/time.h"

namespace morgenfeld::testing {

class MemoryStore final : public filesystem::FS {
 public:
  // Adds a file to folder `dir` (a root folder name such as "p", or "/" for the root).
  void AddFile(const std::string& dir, const std::string& name, const std::string& contentType,
               const std::string& content) {
    std::string path = (dir == "/" ? "" : "/" + dir) + "/" + name;
    dirs_[dir].push_back(
        std::make_shared<filesystem::File>(name, static_cast<int64_t>(content.size()), 0664,
                                           platform::codec::Epoch(), false, contentType, path));
    files_[path] = content;
  }
  // Adds an empty folder `name` at the root.
  void AddDir(const std::string& name) {
    dirs_["/"].push_back(std::make_shared<filesystem::File>(
        name, 0, filesystem::ModeDir | 0775, platform::codec::Epoch(), true, "", "/" + name + "/"));
    dirs_[name];
  }
  // Adds an entry that offers only BasicFileInfo.
  void AddBare(const std::string& dir, std::shared_ptr<const filesystem::BasicFileInfo> info) {
    dirs_[dir].push_back(std::move(info));
  }
  // Makes Read of `path` answer "not found" while its folder's listing still names it.
  void ForgetFile(const std::string& path) { files_.erase(path); }
  // Makes ReadDir of `path` fail with `err`.
  void FailReadDir(const std::string& path, filesystem::Error err) { dirErrors_[path] = err; }

  filesystem::Result<std::string> Read(const std::string& path) const override {
    Note(path);
    auto it = files_.find(path);
    if (it == files_.end()) return Status("ReadStream", path, 404);
    return it->second;
  }
  filesystem::Result<std::vector<filesystem::InfoPtr>> ReadDir(
      const std::string& path) const override {
    Note(path);
    if (auto e = dirErrors_.find(path); e != dirErrors_.end()) return e->second;
    if (auto it = dirs_.find(path); it != dirs_.end()) return it->second;
    if (files_.count("/" + path) != 0) return Status("ReadDir", "/" + path + "/", 405);
    return Status("PROPFIND", "/" + path + "/", 404);
  }
  // The information of a file added with AddFile; folders and other paths are not found.
  std::pair<filesystem::InfoPtr, filesystem::Error> Stat(const std::string& path) const override {
    Note(path);
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == 0 ? "/" : path.substr(1, slash == std::string::npos ? 0 : slash - 1);
    if (auto it = dirs_.find(dir); it != dirs_.end() && files_.count(path) != 0) {
      for (const filesystem::InfoPtr& info : it->second) {
        if (!info->IsDir() && info->Name() == path.substr(slash + 1)) return {info, {}};
      }
    }
    return {nullptr, Status("PROPFIND", path, 404)};
  }

  // Every path the store was asked about, in order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  static filesystem::Error Status(const std::string& op, const std::string& path, int status) {
    return platform::errors::Make<filesystem::StoreError>(
        op, path, platform::errors::Make<filesystem::StatusCodeError>(status));
  }

 private:
  void Note(const std::string& path) const {
    std::lock_guard lock(mutex_);
    asked_.push_back(path);
  }

  std::map<std::string, std::vector<filesystem::InfoPtr>> dirs_;
  std::map<std::string, std::string> files_;
  std::map<std::string, filesystem::Error> dirErrors_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

}  // namespace morgenfeld::testing
