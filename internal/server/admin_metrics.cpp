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

constexpr std::pair<Pass, std::string_view> kPasses[] = {
    {Pass::ReadDir, "readdir"}, {Pass::Read, "read"}, {Pass::Stat, "stat"}};
constexpr std::pair<Op, std::string_view> kOps[] = {
    {Op::Read, "read"}, {Op::ReadDir, "readdir"}, {Op::Stat, "stat"}};

void addCache(metrics::Registry& r, const filesystem::CachedClient& cache) {
  r.Add("morgenfeld_cache_hits_total", "Store reads answered from Valkey.", metrics::Type::Counter,
        [&cache](metrics::Family& f) { f.Add({}, double(cache.Hits())); });
  r.Add("morgenfeld_cache_misses_total", "Store reads Valkey could not answer.",
        metrics::Type::Counter,
        [&cache](metrics::Family& f) { f.Add({}, double(cache.Misses())); });
  r.Add("morgenfeld_cache_errors_total",
        "Valkey commands of the cache that failed (no reply in time, a lost connection, an error "
        "reply).",
        metrics::Type::Counter,
        [&cache](metrics::Family& f) { f.Add({}, double(cache.Errors())); });
  r.Add("morgenfeld_cache_refresh_passes_total", "Revalidation passes completed, by pass.",
        metrics::Type::Counter, [&cache](metrics::Family& f) {
          for (const auto& [pass, name] : kPasses) {
            f.Add({{"pass", name}}, double(cache.Refreshed(pass).passes));
          }
        });
  r.Add("morgenfeld_cache_refresh_duration_seconds_total",
        "Time the completed revalidation passes took together, by pass.", metrics::Type::Counter,
        [&cache](metrics::Family& f) {
          for (const auto& [pass, name] : kPasses) {
            const std::chrono::duration<double> took = cache.Refreshed(pass).took;
            f.Add({{"pass", name}}, took.count());
          }
        });
}

void addStore(metrics::Registry& r, const StoreStats& stats) {
  r.Add("morgenfeld_store_calls_total", "Calls of the WebDAV store, by operation.",
        metrics::Type::Counter, [&stats](metrics::Family& f) {
          for (const auto& [op, name] : kOps) f.Add({{"op", name}}, double(stats.Calls(op)));
        });
  r.Add("morgenfeld_store_failures_total",
        "Calls of the WebDAV store that failed (any error but \"not found\"), by operation.",
        metrics::Type::Counter, [&stats](metrics::Family& f) {
          for (const auto& [op, name] : kOps) f.Add({{"op", name}}, double(stats.Failures(op)));
        });
  r.Add("morgenfeld_store_not_found_total",
        "Calls of the WebDAV store answered with \"not found\", by operation.",
        metrics::Type::Counter, [&stats](metrics::Family& f) {
          for (const auto& [op, name] : kOps) f.Add({{"op", name}}, double(stats.NotFound(op)));
        });
}

}  // namespace

metrics::Registry SiteMetrics(const Site& site) {
  metrics::Registry r;
  if (site.requests) site.requests->Register(r);
  r.Add("morgenfeld_http_open_connections", "Connections of the public server open now.",
        metrics::Type::Gauge,
        [&http = site.http](metrics::Family& f) { f.Add({}, double(http.OpenConnections())); });
  if (site.store.cache) addCache(r, *site.store.cache);
  if (site.store.stats) addStore(r, *site.store.stats);
  r.Add("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
        metrics::Type::Gauge, [](metrics::Family& f) {
          f.Add({}, std::chrono::duration<double>(kStarted.time_since_epoch()).count());
        });
  return r;
}

}  // namespace morgenfeld::server
