// A content store that keeps the answers of another store in Valkey and refreshes them in the
// background.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/filesystem/changes.h"
#include "internal/filesystem/derived.h"
#include "internal/filesystem/model.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/valkey/valkey.h"

namespace morgenfeld::platform::task {
class Thread;
}

namespace morgenfeld::filesystem {

struct readFile;
class Lease;
// The entries one watch pass checks against one folder's listing (watch.cpp).
struct watchedFolder;

// What every key of the cache begins with.
inline constexpr std::string_view keyPrefix = "webdav:";
// The prefixes of the cache's keys, one per operation; a key is the prefix followed by the path
// exactly as the caller passed it.
inline constexpr std::string_view readPrefix = "webdav:read:";
inline constexpr std::string_view readDirPrefix = "webdav:readdir:";
inline constexpr std::string_view statPrefix = "webdav:stat:";
// The prefix of the hash that keeps the derived files of one path, a field per variant.
inline constexpr std::string_view derivedPrefix = "webdav:derived:";

// What the cache needs of a Valkey client.
class valkeyClient {
 public:
  virtual ~valkeyClient() = default;
  // Sends one command, given as its words, and waits for its reply; failures come back inside
  // the Reply. Called from many threads at once.
  virtual platform::valkey::Reply Do(std::span<const std::string_view> words) const = 0;
  platform::valkey::Reply Do(std::initializer_list<std::string_view> words) const {
    return Do(std::span<const std::string_view>(words.begin(), words.size()));
  }
};

class CachedClient;

// How a cached store keeps and checks its entries.
struct CacheOptions {
  // How often every entry is revalidated, the first time one period from the start; greater than
  // zero.
  std::chrono::nanoseconds refresh{0};
  // How long an entry lives in Valkey unless a pass confirms it; zero for five refresh periods.
  std::chrono::nanoseconds retention{0};
  // Whether a pass that meets a store error other than "not found" keeps the entry it could not
  // check; otherwise any error deletes it.
  bool keepOnStoreError = false;
  // How often the watch (CachedClient::watch) compares the folders' listings with the entries;
  // zero for no watch.
  std::chrono::nanoseconds watch{0};
  // Told once per pass that found an entry changed or gone, on every Flush, and on a miss whose
  // write replaced a different value; null for none. With it, writes ask for the value they
  // replace (SET ... GET), so the Valkey commands differ from those without it.
  std::shared_ptr<const Changes> changes{};
  // This instance's name among several on one Valkey: when set, each tick first takes the
  // ticker's lease (lease.h) and only its holder runs the tick's passes, so that the instances
  // run them once per period between them. Empty for no lease (each tick runs its passes).
  std::string leaseInstance{};
};

// The options of the content site's cache: entries kept for at least 25 hours, so that a store
// that is down for hours leaves the site serving what it last read, kept through store errors,
// and watched every `watch` (zero for no watch). Never fails.
CacheOptions ContentCacheOptions(std::chrono::nanoseconds refresh, std::chrono::nanoseconds watch);

// A cached store over `impl` with `options`: the refresh task (and the watch, if asked for) run
// on a loop thread of its own. Never fails.
std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              const CacheOptions& options);
// The same over the real Valkey client.
std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<const FS> impl, std::shared_ptr<const platform::valkey::Client> client,
    const CacheOptions& options);

// A cached store over `impl` that keeps its entries in Valkey for five times `refreshtime` and
// starts the refresh task on a loop thread of its own, which revalidates every entry once per
// `refreshtime` (the first time one period from now). `refreshtime` must be greater than zero.
// Never fails.
std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS> impl,
                                              std::shared_ptr<const valkeyClient> client,
                                              std::chrono::nanoseconds refreshtime);
// The same over the real Valkey client.
std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<const FS> impl, std::shared_ptr<const platform::valkey::Client> client,
    std::chrono::nanoseconds refreshtime);

// Answers Read, ReadDir and Stat from Valkey when it holds a usable entry, otherwise from the
// inner store, and then stores the answer. Valkey failures never make a call fail; errors of the
// inner store are returned unchanged and never stored. Also keeps derived files (DerivedStore) in
// Valkey, which the revalidation of their original drops. Safe from many threads and tasks at once.
class CachedClient final : public FS, public DerivedStore {
 public:
  // Stops the refresh loop and joins its thread; passes still waiting there are unwound first.
  // Then releases the leases this instance holds, so that another instance takes the next tick
  // at once. Must not be called from a pass.
  ~CachedClient() override;

  // The content from the entry "webdav:read:PATH", or from the inner store.
  Result<std::string> Read(const std::string& path) const override;
  // The entries from "webdav:readdir:PATH" (as File records), or the inner store's own entries.
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override;
  // The File from "webdav:stat:PATH", or built from the inner store's answer; on a miss whose
  // record cannot be encoded, the File together with the encoding error.
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override;

  // The field `variant` of the hash "webdav:derived:PATH", when it was made from `version`.
  std::optional<std::string> ReadDerived(const std::string& path, std::string_view variant,
                                         std::string_view version) const override;
  // Sets the field `variant` of "webdav:derived:PATH" and gives the hash the entries' expiry.
  void WriteDerived(const std::string& path, std::string_view variant, std::string_view version,
                    std::string_view bytes) const override;

  // Counters of cache use: hits of all operations, misses, hits of ReadDir, hits of Read.
  int64_t Hits() const { return int64_t(hits.Value()); }
  int64_t Misses() const { return int64_t(misses.Value()); }
  int64_t ReadDirHits() const { return int64_t(readDirHits.Value()); }
  int64_t ReadHits() const { return int64_t(readHits.Value()); }
  // Valkey replies that failed (a transport error, a missed deadline, a bypassed server or an
  // error reply of the server), of every command the cache sent: lookups, writes, the refresh
  // passes, Flush and Ping. A nil reply (no such key) is no failure.
  int64_t Errors() const { return int64_t(valkeyErrors.Value()); }

  // The three revalidation passes.
  enum class Pass { ReadDir, Read, Stat };
  // The passes of one kind that have completed, and the time they took together.
  struct PassCount {
    int64_t passes = 0;
    std::chrono::nanoseconds took{0};
  };
  PassCount Refreshed(Pass pass) const;

  // Deletes every key that begins with "webdav:" (the entries and the derived files), page by
  // page: each SCAN page is deleted with one UNLINK. The number of keys deleted, or the error of
  // the first reply that failed (the pages before it are gone by then). Reports a change either
  // way. Runs in the calling task, or blocks the calling thread. Thread-safe.
  Result<int64_t> Flush() const;
  // Whether Valkey answers: the error of a PING (bounded by the client's reply deadline), or
  // none. Runs in the calling task, or blocks the calling thread. Thread-safe.
  Error Ping() const;

  // Starts the three revalidation passes (readDir, read, stat) as tasks on the refresh loop and
  // returns at once. Thread-safe.
  void revalidate() const;
  // Stops the periodic refresh: no tick starts passes from now on; passes already running go on
  // until they end or the client goes. Releases the leases this instance holds (blocking the
  // calling thread, or in the calling task). Thread-safe.
  void StopRefresh() const;
  // One pass over all "webdav:read:" entries: gone files are deleted, changed ones fetched again,
  // the others get a full expiry; the derived files of a path go with a gone or changed file and
  // get the full expiry with an unchanged one. Runs in the calling task, or blocks the calling
  // thread.
  void revalidateRead() const;
  // One watch pass: lists every folder that has entries once (a folder that is gone takes the
  // entries under it along without being listed), rewrites its listing, reads again only the
  // files whose version changed since their entry was made, and deletes the entries of files
  // that are gone; unchanged entries get the full expiry. A store error other than "not found"
  // leaves the folder's entries as they are; a root folder that is not found ends the pass and
  // keeps all. Runs in the calling task, or blocks the calling thread.
  void watch() const;
  // One pass over all "webdav:readdir:" entries: each is listed again and rewritten, or deleted.
  void revalidateReadDir() const;
  // One pass over all "webdav:stat:" entries: each is fetched again and rewritten, or deleted.
  void revalidateStat() const;
  // Walks the keys matching `match` page by page with SCAN and calls `process` for each; a failed
  // SCAN ends the walk (logged), a failed `process` is logged and the walk goes on.
  void scanAndProcess(const std::string& match,
                      const std::function<Error(const std::string& key)>& process) const;

 private:
  friend std::shared_ptr<CachedClient> NewCachedClient(std::shared_ptr<const FS>,
                                                       std::shared_ptr<const valkeyClient>,
                                                       const CacheOptions&);
  CachedClient(std::shared_ptr<const FS> impl, std::shared_ptr<const valkeyClient> client,
               const CacheOptions& options);
  // Ticks every `period`, the first time one period after `start`, and runs `onTick` on each
  // tick; runs as a task on the refresh loop until that loop goes.
  void tick(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds period,
            const std::function<void()>& onTick) const;
  // One tick of the ticker `ticker` under `lease`: when this instance takes the lease, runs
  // `work` and waits for it, renewing the lease while it runs long; otherwise logs and skips.
  void leasedTick(const Lease& lease, std::string_view ticker, std::chrono::nanoseconds period,
                  const std::function<void()>& work) const;
  // Renews `lease` to `hold` every half `hold` until `done` is set (by the tick it belongs to),
  // the lease was released, or a renewal failed (logged once). A task of the refresh loop.
  void renewWhile(const Lease& lease, std::string_view ticker, std::chrono::milliseconds hold,
                  const std::shared_ptr<const bool>& done) const;
  // Releases the leases this instance may hold; failures are logged.
  void releaseLeases() const;
  // The three revalidation passes, each as a function that runs one.
  std::vector<std::function<void()>> passes() const;
  // The watch pass itself; sets `changed` when an entry changed or went.
  void watchPass(bool& changed) const;
  // Whether a pass that met `err` deletes the entry it was checking.
  bool dropsOn(const Error& err) const;
  // What a watch pass learnt of one folder: its entries were checked, it is gone, the store
  // could not be asked (its entries stay), or the store has no root (the pass ends, keeping all).
  enum class FolderState { Checked, Gone, Unchecked, NoRoot };
  // Checks the entries of one folder against its listing.
  // Sets `changed` when an entry changed or went.
  FolderState watchFolder(const std::string& folder, const watchedFolder& keys,
                          bool& changed) const;
  // Deletes the keys of one folder and everything in it; sets `changed` when there were any.
  void dropFolder(const watchedFolder& keys, bool& changed) const;
  // Checks one read entry against the listing's `info` of its file (null when the file is gone)
  // and the version the folder's previous listing gave it (empty when it had none).
  void watchRead(const std::string& key, const std::string& path, const BasicFileInfo* info,
                 const std::string& listedVersion, bool& changed) const;
  // Looks `key` up. A usable value goes to `decode`, which keeps what it read and returns its
  // decoding error. True for a hit. Counts and logs the hit or the miss; `ownHits` is the
  // operation's own hit counter, if it has one. A Read entry (`countBeforeDecode`) is a hit once it
  // is not empty, and one that does not decode is logged and then a miss; for the others a value
  // that does not decode is quietly a miss.
  bool lookup(const std::string& key, platform::metrics::Counter* ownHits, bool countBeforeDecode,
              const std::function<Error(std::string_view value)>& decode) const;
  // The key of `path` under `prefix`.
  static std::string keyOf(std::string_view prefix, const std::string& path);
  // Writes `value` under `key` with the expiry; failures are ignored. True when the write
  // replaced a different value (for a read entry: different content), which only a cache with
  // `changes` asks Valkey about; a write where none was is no change.
  bool set(const std::string& key, const std::string& value) const;
  // Deletes `key`; true when it was there.
  bool del(const std::string& key) const;
  // Tells `changes`, if there are any, that this instance found a change.
  void report() const;
  // Runs `pass` and reports once when it set its flag.
  void reporting(const std::function<void(bool& changed)>& pass) const;
  Error processRead(const std::string& key, bool& changed) const;
  // Whether the file of `info` may have changed since `entry` was made from it.
  static bool changedSince(const readFile& entry, const BasicFileInfo& info);
  // Reads `path` from the inner store into the entry `key`, dropping its derived files first;
  // the store's error leaves the entry as it was. Sets `changed` when the content differs.
  Error readAgain(const std::string& key, const std::string& path, bool& changed) const;
  // Gives the derived files of `path`, if any, the full expiry (`keep`) or deletes them.
  void derivedOf(const std::string& path, bool keep) const;
  Error processReadDir(const std::string& key, bool& changed) const;
  Error processStat(const std::string& key, bool& changed) const;
  // Walks the keys matching `match` with SCAN, `count` keys a page (the server's default when
  // empty), and hands each page to `page`. The error of the first SCAN or page that failed ends
  // the walk and is returned.
  Error scanPages(const std::string& match, std::string_view count,
                  const std::function<Error(const std::vector<std::string>& keys)>& page) const;
  // Runs one pass of `pass`, counts it with its duration and logs `done` with the duration.
  void timed(Pass pass, std::string_view done, const std::function<void()>& run) const;

  std::shared_ptr<const FS> impl;
  // Replies of `client` that failed; before it, so that it is there when `client` is made.
  mutable platform::metrics::Counter valkeyErrors;
  // Counts into valkeyErrors; wraps the client the cache was made with.
  std::shared_ptr<const valkeyClient> client;
  std::chrono::nanoseconds ttl;
  std::string ttlSeconds;
  bool keepOnStoreError;
  std::shared_ptr<const Changes> changes;
  mutable platform::metrics::Counter hits;
  mutable platform::metrics::Counter misses;
  mutable platform::metrics::Counter readDirHits;
  mutable platform::metrics::Counter readHits;
  struct passStats {
    std::atomic<int64_t> passes{0};
    std::atomic<int64_t> nanos{0};
  };
  mutable passStats refreshed[3];
  mutable std::atomic<bool> refreshStopped{false};
  // The tickers' leases, or null without CacheOptions::leaseInstance (or without a watch).
  std::unique_ptr<const Lease> refreshLease;
  std::unique_ptr<const Lease> watchLease;
  // The refresh loop: the ticker and the passes run there as tasks. Last, so that it goes first.
  std::unique_ptr<platform::task::Thread> refresher;
};

}  // namespace morgenfeld::filesystem
