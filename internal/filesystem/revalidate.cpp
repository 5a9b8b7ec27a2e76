#include "internal/filesystem/cache.h"

#include <string_view>

#include "internal/filesystem/json.h"
#include "internal/platform/codec/time.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::filesystem {

namespace mlog = platform::log;
namespace task = platform::task;

namespace {

// The SCAN pattern of the keys that begin with `prefix`.
std::string matchOf(std::string_view prefix) { return std::string(prefix) + "*"; }

std::string pathOf(const std::string& key, std::string_view prefix) {
  if (key.compare(0, prefix.size(), prefix) == 0) return key.substr(prefix.size());
  return key;
}

}  // namespace

// Logs the completion line also when the scan failed; such a pass counts as well.
void CachedClient::timed(Pass pass, std::string_view done, const std::function<void()>& run) const {
  auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
  passStats& stats = refreshed[static_cast<size_t>(pass)];
  stats.nanos.fetch_add(took.count());
  stats.passes.fetch_add(1);
  mlog::Debug(done, {{"duration", took}});
}

CachedClient::PassCount CachedClient::Refreshed(Pass pass) const {
  const passStats& stats = refreshed[static_cast<size_t>(pass)];
  return {stats.passes.load(), std::chrono::nanoseconds(stats.nanos.load())};
}

void CachedClient::revalidate() const {
  // The passes may use this client without holding it: its destructor ends the refresh loop, and
  // with it every pass, before anything they use goes.
  task::Loop& loop = refresher->loop();
  for (auto& pass : passes()) task::Spawn(loop, std::move(pass));
}

std::vector<std::function<void()>> CachedClient::passes() const {
  return {[this] { revalidateReadDir(); }, [this] { revalidateRead(); },
          [this] { revalidateStat(); }};
}

void CachedClient::revalidateRead() const {
  timed(Pass::Read, "revalidation of read complete", [this] {
    reporting([this](bool& changed) {
      scanAndProcess(matchOf(readPrefix),
                     [&](const std::string& key) { return processRead(key, changed); });
    });
  });
}

void CachedClient::revalidateReadDir() const {
  timed(Pass::ReadDir, "revalidation of readDir complete", [this] {
    reporting([this](bool& changed) {
      scanAndProcess(matchOf(readDirPrefix),
                     [&](const std::string& key) { return processReadDir(key, changed); });
    });
  });
}

void CachedClient::revalidateStat() const {
  timed(Pass::Stat, "revalidation of Stat complete", [this] {
    reporting([this](bool& changed) {
      scanAndProcess(matchOf(statPrefix),
                     [&](const std::string& key) { return processStat(key, changed); });
    });
  });
}

void CachedClient::scanAndProcess(
    const std::string& match, const std::function<Error(const std::string& key)>& process) const {
  Error err = scanPages(match, {}, [&process](const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      if (Error processErr = process(key)) {
        mlog::Debug("process failed", {{"key", key}, {"err", processErr}});
      }
    }
    return Error();
  });
  if (err) mlog::Error("scan failed", {{"match", match}, {"err", err}});
}

Error CachedClient::scanPages(
    const std::string& match, std::string_view count,
    const std::function<Error(const std::vector<std::string>& keys)>& page) const {
  uint64_t cursor = 0;
  do {
    const std::string at = std::to_string(cursor);
    auto [next, keys, err] =
        count.empty() ? client->Do({"SCAN", at, "MATCH", match}).AsScan()
                      : client->Do({"SCAN", at, "MATCH", match, "COUNT", count}).AsScan();
    if (err) return err;
    if (Error pageErr = page(keys)) return pageErr;
    cursor = next;
  } while (cursor != 0);
  return {};
}

Error CachedClient::processRead(const std::string& key, bool& changed) const {
  std::string path = pathOf(key, readPrefix);
  // A key that expired or was deleted since the scan is simply skipped.
  auto [value, getErr] = client->Do({"GET", key}).AsBytes();
  if (getErr) return {};
  readFile entry;
  if (Error decodeErr = entry.UnmarshalJSON(value)) {
    changed |= del(key);
    return decodeErr;
  }
  auto [info, statErr] = impl->Stat(path);
  if (statErr) {
    if (!dropsOn(statErr)) return statErr;
    changed |= del(key);
    derivedOf(path, false);
    return {};
  }
  if (!changedSince(entry, *info)) {
    client->Do({"EXPIRE", key, ttlSeconds});
    derivedOf(path, true);
    return {};
  }
  return readAgain(key, path, changed);
}

bool CachedClient::changedSince(const readFile& entry, const BasicFileInfo& info) {
  // Stores give modification times in whole seconds: a change within the second the entry was
  // made in may have come after it, so such a file counts as changed.
  platform::codec::Time madeInSecond = entry.Age;
  madeInSecond.nanos = 0;
  return !madeInSecond.After(info.ModTime());
}

Error CachedClient::readAgain(const std::string& key, const std::string& path,
                              bool& changed) const {
  // What was made from the old content is made again from the new one when next asked for.
  derivedOf(path, false);
  auto [content, readErr] = impl->Read(path);
  if (readErr) return readErr;
  readFile fresh{platform::codec::Now(), std::move(content)};
  auto [json, encodeErr] = fresh.MarshalJSON();
  if (encodeErr) return encodeErr;
  changed |= set(key, json);
  return {};
}

bool CachedClient::dropsOn(const Error& err) const { return !keepOnStoreError || IsNotFound(err); }

void CachedClient::derivedOf(const std::string& path, bool keep) const {
  const std::string key = keyOf(derivedPrefix, path);
  // Most files have nothing derived; those cost one question.
  auto [exists, err] = client->Do({"EXISTS", key}).AsInt64();
  if (err || exists == 0) return;
  if (keep) {
    client->Do({"EXPIRE", key, ttlSeconds});
  } else {
    client->Do({"DEL", key});
  }
}

Error CachedClient::processReadDir(const std::string& key, bool& changed) const {
  auto [entries, err] = impl->ReadDir(pathOf(key, readDirPrefix));
  if (err) {
    if (dropsOn(err)) changed |= del(key);
    return err;
  }
  std::vector<File> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(ParseToFile(*e));
  if (auto [json, encodeErr] = MarshalFiles(files); !encodeErr) changed |= set(key, json);
  return {};
}

Error CachedClient::processStat(const std::string& key, bool& changed) const {
  auto [info, err] = impl->Stat(pathOf(key, statPrefix));
  if (err) {
    if (dropsOn(err)) changed |= del(key);
    return err;
  }
  if (auto [json, encodeErr] = ParseToFile(*info).MarshalJSON(); !encodeErr) {
    changed |= set(key, json);
  }
  return {};
}

}  // namespace morgenfeld::filesystem
