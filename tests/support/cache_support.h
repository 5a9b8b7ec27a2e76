// Shared pieces of the cache and revalidation tests: an in-memory store, a Valkey client double
// that can replace chosen replies, and a log capture.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/filesystem/cache.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::filesystem::testing {

namespace mlog = platform::log;
namespace valkey = platform::valkey;

// An entry as a store hands it out: offers FileInfo, but is not a File.
class storeEntry final : public FileInfo {
 public:
  explicit storeEntry(File f) : f_(std::move(f)) {}
  bool IsDir() const override { return f_.IsDir(); }
  Time ModTime() const override { return f_.ModTime(); }
  uint32_t Mode() const override { return f_.Mode(); }
  std::string Name() const override { return f_.Name(); }
  int64_t Size() const override { return f_.Size(); }
  std::string ContentType() const override { return f_.ContentType(); }
  std::string Path() const override { return f_.Path(); }

 private:
  File f_;
};

// A store in memory. Folder paths end with "/"; a folder lists the nodes directly below it, by
// path order. Missing paths fail with the store's 404 shape. Safe from many threads.
class memoryStore final : public FS {
 public:
  static Time someTime() { return Time{1700000000, 123456789, 3600}; }

  void putFile(const std::string& path, std::string content, Time modTime = someTime()) {
    std::lock_guard lock(mu_);
    auto size = static_cast<int64_t>(content.size());
    nodes_[path] = {File(nameOf(path), size, 0664, modTime, false, "text/markdown", path),
                    std::move(content)};
  }
  void putDir(const std::string& path) {
    std::lock_guard lock(mu_);
    nodes_[path] = {File(nameOf(path), 0, ModeDir | 0775, someTime(), true, "", path), ""};
  }
  void putInfo(const std::string& path, File info) {
    std::lock_guard lock(mu_);
    nodes_[path] = {std::move(info), ""};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    nodes_.erase(path);
  }

  Result<std::string> Read(const std::string& path) const override {
    reads.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.info.IsDir()) return fail("ReadStream", path);
    return it->second.content;
  }
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override {
    readDirs.fetch_add(1);
    std::lock_guard lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end() || !it->second.info.IsDir()) return fail("PROPFIND", path);
    std::vector<InfoPtr> entries;
    for (const auto& [p, node] : nodes_) {
      if (p != path && parentOf(p) == path)
        entries.push_back(std::make_shared<storeEntry>(node.info));
    }
    return entries;
  }
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override {
    stats.fetch_add(1);
    if (beforeStat) beforeStat(path);
    std::lock_guard lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return {nullptr, fail("PROPFIND", path)};
    return {std::make_shared<storeEntry>(it->second.info), {}};
  }

  // The error of the last failed call, to check that it comes back unchanged.
  Error lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
  }

  mutable std::atomic<int> reads{0}, readDirs{0}, stats{0};
  // Runs at the start of every Stat, outside the store's lock (to hold a call up). Set it before
  // the store is shared.
  std::function<void(const std::string& path)> beforeStat;

 private:
  struct node {
    File info;
    std::string content;
  };

  static std::string nameOf(const std::string& path) {
    std::string p = path;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.substr(p.rfind('/') + 1);
  }
  static std::string parentOf(const std::string& path) {
    std::string p = path;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.substr(0, p.rfind('/') + 1);
  }
  Error fail(const std::string& op, const std::string& path) const {
    lastError_ =
        platform::errors::Make<StoreError>(op, path, platform::errors::Make<StatusCodeError>(404));
    return lastError_;
  }

  mutable std::mutex mu_;
  std::map<std::string, node> nodes_;
  mutable Error lastError_;
};

// Forwards to the real client, except for the commands that `override` answers itself; records
// every command's words.
class scriptedClient final : public valkeyClient {
 public:
  using Override = std::function<std::optional<valkey::Reply>(const std::vector<std::string>&)>;

  scriptedClient(std::shared_ptr<const valkey::Client> real, Override override)
      : real_(std::move(real)), override_(std::move(override)) {}

  using valkeyClient::Do;
  valkey::Reply Do(std::span<const std::string_view> command) const override {
    const std::vector<std::string> words(command.begin(), command.end());
    {
      std::lock_guard lock(mu_);
      sent_.push_back(words);
    }
    if (override_) {
      if (auto reply = override_(words)) return *reply;
    }
    return real_->Do(command);
  }

  // The commands whose first word is `command`.
  std::vector<std::vector<std::string>> sent(const std::string& command) const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& w : sent_) {
      if (!w.empty() && w[0] == command) out.push_back(w);
    }
    return out;
  }

 private:
  std::shared_ptr<const valkey::Client> real_;
  Override override_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> sent_;
};

// Collects log lines (without their time stamp and line feed) while it lives, at level Debug.
class logCapture {
 public:
  logCapture() {
    mlog::SetLevel(mlog::Level::Debug);
    mlog::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "2006/01/02 15:04:05 " is 20 characters.
      std::string_view rest = line.substr(std::min<size_t>(20, line.size()));
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      lines_.emplace_back(rest);
    });
  }
  ~logCapture() {
    mlog::SetSink({});
    mlog::SetLevel(mlog::Level::Info);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with `prefix`.
  int count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A real client for `addr`.
inline std::shared_ptr<const valkey::Client> dial(const std::string& addr) {
  valkey::Options o;
  o.addresses = {addr};
  auto [client, err] = valkey::Client::New(o);
  if (err) throw std::runtime_error(err.Message());
  return client;
}

}  // namespace morgenfeld::filesystem::testing
