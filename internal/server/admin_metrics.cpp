/*
 * Builds the metrics registry of a site from callbacks that read the site's live counters, so that
 * no value is copied when a family is added here. SiteMetrics adds the families of the parts the
 * site has, through one helper per part, and those helpers use addTotal for a single number and
 * addEach for one number per operation or pass. The callbacks hold references, so the site and its
 * parts must outlive the registry.
 */
#include "internal/server/admin_metrics.h"

#include <chrono>
#include <string_view>

namespace morgenfeld::server {

namespace {

namespace metrics = platform::metrics;
using Pass = filesystem::CachedClient::Pass;
using Op = StoreStats::Op;

// Set as the executable's static data is made, before main runs.
const std::chrono::system_clock::time_point kStarted = std::chrono::system_clock::now();

// The rows fix both the label texts and the order of the samples. An enum value without a row here
// is not reported. The tables need static lifetime, as addEach keeps a reference to them.
constexpr std::pair<Pass, std::string_view> kPasses[] = {
    {Pass::ReadDir, "readdir"}, {Pass::Read, "read"}, {Pass::Stat, "stat"}};
constexpr std::pair<Op, std::string_view> kOps[] = {
    {Op::Read, "read"}, {Op::ReadDir, "readdir"}, {Op::Stat, "stat"}};

// A counter family of one unlabelled sample, `value()` at each scrape.
template <class Value>
void addTotal(metrics::Registry& r, const char* name, const char* help, Value value) {
  // The callable is copied into the registered callback, but what it captured by reference is not.
  // The result becomes a double, which holds whole counts exactly up to 2^53.
  r.Add(name, help, metrics::Type::Counter,
        [value](metrics::Family& f) { f.Add({}, double(value())); });
}

// A counter family of one sample per entry of `table`, labelled `label`, `value(key)` at each
// scrape.
template <class Table, class Value>
void addEach(metrics::Registry& r, const char* name, const char* help, const Table& table,
             std::string_view label, Value value) {
  // With kOps and label "op" this gives three samples: op="read", op="readdir" and op="stat". The
  // label is kept as a view, so its characters must last as long as the registry; the callers pass
  // literals.
  r.Add(name, help, metrics::Type::Counter, [&table, label, value](metrics::Family& f) {
    for (const auto& [key, text] : table) f.Add({{label, text}}, double(value(key)));
  });
}

void addCache(metrics::Registry& r, const filesystem::CachedClient& cache) {
  addTotal(r, "morgenfeld_cache_hits_total", "Store reads answered from Valkey.",
           [&cache] { return cache.Hits(); });
  addTotal(r, "morgenfeld_cache_misses_total", "Store reads Valkey could not answer.",
           [&cache] { return cache.Misses(); });
  addTotal(r, "morgenfeld_cache_errors_total",
           "Valkey commands of the cache that failed (no reply in time, a lost connection, an "
           "error reply).",
           [&cache] { return cache.Errors(); });
  addEach(r, "morgenfeld_cache_refresh_passes_total", "Revalidation passes completed, by pass.",
          kPasses, "pass", [&cache](Pass pass) { return cache.Refreshed(pass).passes; });
  addEach(r, "morgenfeld_cache_refresh_duration_seconds_total",
          "Time the completed revalidation passes took together, by pass.", kPasses, "pass",
          [&cache](Pass pass) {
            // Converted to seconds with their fraction, so 1500 ms reads as 1.5. Divided by the
            // pass count of the same label, this gives the mean duration of a pass.
            return std::chrono::duration<double>(cache.Refreshed(pass).took).count();
          });
}

void addAnswers(metrics::Registry& r, const AnswerMemory& answers) {
  addTotal(r, "morgenfeld_answers_hits_total", "Requests answered from the answers kept in memory.",
           [&answers] { return answers.Hits(); });
  addTotal(r, "morgenfeld_answers_misses_total",
           "Requests of pages that could be kept but were not, and were made afresh.",
           [&answers] { return answers.Misses(); });
  addTotal(r, "morgenfeld_answers_evictions_total",
           "Kept answers dropped to stay within ANSWER_MEMORY.",
           [&answers] { return answers.Evictions(); });
  addTotal(r, "morgenfeld_answers_invalidations_total",
           "Kept answers dropped because the site changed or a publishing rule came due.",
           [&answers] { return answers.Invalidations(); });
  // A gauge, like the entry count below, because dropping answers makes it fall, which a counter
  // must not do.
  r.Add("morgenfeld_answers_bytes", "Bytes of the answers kept in memory now.",
        metrics::Type::Gauge,
        [&answers](metrics::Family& f) { f.Add({}, double(answers.Bytes())); });
  r.Add("morgenfeld_answers_entries", "Answers kept in memory now.", metrics::Type::Gauge,
        [&answers](metrics::Family& f) { f.Add({}, double(answers.Entries())); });
}

void addStore(metrics::Registry& r, const StoreStats& stats) {
  addEach(r, "morgenfeld_store_calls_total", "Calls of the WebDAV store, by operation.", kOps, "op",
          [&stats](Op op) { return stats.Calls(op); });
  // "Not found" has a family of its own, so a lookup of an absent name does not read as a store
  // failure.
  addEach(r, "morgenfeld_store_failures_total",
          "Calls of the WebDAV store that failed (any error but \"not found\"), by operation.",
          kOps, "op", [&stats](Op op) { return stats.Failures(op); });
  addEach(r, "morgenfeld_store_not_found_total",
          "Calls of the WebDAV store answered with \"not found\", by operation.", kOps, "op",
          [&stats](Op op) { return stats.NotFound(op); });
}

}  // namespace

// Which parts exist is decided once, during this call: an uncached site has no cache families at
// all rather than zeros, and a part set later would not appear. The callbacks added here refer to
// the site and not to the local registry, so returning it by value leaves them valid.
metrics::Registry SiteMetrics(const Site& site) {
  metrics::Registry r;
  if (site.requests) site.requests->Register(r);
  r.Add("morgenfeld_http_open_connections", "Connections of the public server open now.",
        metrics::Type::Gauge,
        [&http = site.http](metrics::Family& f) { f.Add({}, double(http.OpenConnections())); });
  if (site.store.cache) addCache(r, *site.store.cache);
  if (site.store.stats) addStore(r, *site.store.stats);
  if (site.answers) addAnswers(r, *site.answers);
  // The conventional Prometheus name, hence without the morgenfeld_ prefix. The value stays the
  // same for the life of the process, so a change between scrapes shows a restart.
  r.Add("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
        metrics::Type::Gauge, [](metrics::Family& f) {
          f.Add({}, std::chrono::duration<double>(kStarted.time_since_epoch()).count());
        });
  return r;
}

}  // namespace morgenfeld::server
