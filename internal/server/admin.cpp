#include "internal/server/admin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/codec/time.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/strings/ascii.h"
#include "internal/server/admin_metrics.h"
#include "internal/server/content.h"

namespace morgenfeld::server {

namespace {

namespace http = platform::http;
namespace json = boost::json;
namespace mlog = platform::log;
using namespace std::chrono_literals;

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Whether `r` carries exactly one "Authorization: Bearer TOKEN" whose token has the digest
// `want`. Digests are compared, so that the time taken tells nothing of the token, its length
// included.
bool carriesToken(const http::Request& r, const Digest& want) {
  const std::vector<std::string> fields = r.header.Values("Authorization");
  if (fields.size() != 1) return false;
  std::string_view field = fields.front();
  constexpr std::string_view kScheme = "bearer ";
  if (field.size() <= kScheme.size() || !platform::strings::StartsWithFold(field, kScheme)) {
    return false;
  }
  const Digest got = sha256(field.substr(kScheme.size()));
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

http::Handler requireToken(const std::string& token, http::Handler next) {
  return [want = sha256(token), next = std::move(next)](http::ResponseWriter& w,
                                                        const http::Request& r) {
    if (!carriesToken(r, want)) {
      w.header().Set("WWW-Authenticate", "Bearer");
      http::Error(w, "unauthorized", 401);
      return;
    }
    next(w, r);
  };
}

// The admin's answers are never kept by a cache; a Debug line per request, without its header.
http::Handler adminLayer(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    w.header().Set("Cache-Control", "no-store");
    next(w, r);
    mlog::Debug("admin request",
                {{"method", r.method}, {"path", r.url->path}, {"status", w.Status()}});
  };
}

// The writer of a preview answer: no cache keeps it, whatever the site's layers set, and a
// redirect to a site address stays inside the preview.
class previewWriter final : public http::ResponseWriter {
 public:
  explicit previewWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    seal();
    w_.WriteHeader(status);
  }
  platform::errors::Error Write(std::string_view bytes) override {
    seal();
    return w_.Write(bytes);
  }
  platform::errors::Error Flush() override {
    seal();
    return w_.Flush();
  }
  int Status() const override { return w_.Status(); }

 private:
  void seal() {
    if (sealed_) return;
    sealed_ = true;
    http::Header& h = w_.header();
    h.Set("Cache-Control", "no-store");
    const std::string location = h.Get("Location");
    // "//host" is another site's address, and stays as it is.
    if (location.starts_with('/') && !location.starts_with("//")) {
      h.Set("Location", std::string(kPreviewPrefix) + location);
    }
  }

  http::ResponseWriter& w_;
  bool sealed_ = false;
};

// The preview under kPreviewPrefix: the path goes on without it, as the preview's site knows
// its own addresses, and is put back for the admin's log line.
http::Handler previewRoute(http::Handler preview) {
  return [preview = std::move(preview)](http::ResponseWriter& w, const http::Request& r) {
    http::URL& url = *r.url;
    const http::URL asked = url;
    url.path.erase(0, kPreviewPrefix.size());
    // A raw path that does not begin with the prefix as it is written no longer decodes to the
    // path, and the standard escaping stands in for it.
    if (url.rawPath.starts_with(kPreviewPrefix)) {
      url.rawPath.erase(0, kPreviewPrefix.size());
    } else {
      url.rawPath.clear();
    }
    previewWriter writer(w);
    preview(writer, r);
    url = asked;
  };
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  platform::codec::Time t;
  t.seconds = seconds.count();
  t.nanos = int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return platform::codec::FormatRFC3339(t).value();
}

class Admin {
 public:
  Admin(const Site& site, const std::atomic<bool>& stopping)
      : site_(site), stopping_(stopping), metrics_(SiteMetrics(site)) {}

  void Register(http::ServeMux& mux) const {
    mux.Handle("GET /healthz",
               [this](http::ResponseWriter& w, const http::Request&) { healthz(w); });
    mux.Handle("GET /readyz", [this](http::ResponseWriter& w, const http::Request&) { readyz(w); });
    mux.Handle("GET /metrics", [this](http::ResponseWriter& w, const http::Request&) {
      w.header().Set("Content-Type", platform::metrics::kContentType);
      (void)w.Write(metrics_.Write());
    });
    mux.Handle("POST /cache/refresh",
               [this](http::ResponseWriter& w, const http::Request&) { refresh(w); });
    mux.Handle("POST /cache/flush",
               [this](http::ResponseWriter& w, const http::Request&) { flush(w); });
    if (site_.preview) mux.Handle(std::string(kPreviewPrefix) + "/", previewRoute(site_.preview));
  }

 private:
  static void text(http::ResponseWriter& w, int status, std::string_view body) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    // A write fails only once the client is gone, and the connection then ends by itself.
    (void)w.Write(body);
  }

  void healthz(http::ResponseWriter& w) const {
    if (stopping_.load()) return text(w, 503, "stopping\n");
    text(w, 200, "ok\n");
  }

  // The store's last check decides; the cache is shown beside it, as the site serves without
  // one.
  void readyz(http::ResponseWriter& w) const {
    const StoreStats::Check check =
        site_.store.stats ? site_.store.stats->LastCheck() : StoreStats::Check{};
    const bool stopping = stopping_.load();
    const bool ready = check.ok && !stopping;
    json::object store{{"ok", check.ok}, {"error", check.error}};
    if (check.when.time_since_epoch().count() != 0) {
      store["checked"] = rfc3339(check.when);
    } else {
      store["checked"] = nullptr;
    }
    json::object body{{"ready", ready},
                      {"stopping", stopping},
                      {"store", std::move(store)},
                      {"cache", cacheState()}};
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    (void)w.Write(json::serialize(body) + "\n");
  }

  json::object cacheState() const {
    if (!site_.store.cache) return {{"state", "uncached"}};
    if (platform::errors::Error err = site_.store.cache->Ping()) {
      return {{"state", "unreachable"}, {"error", err.Message()}};
    }
    return {{"state", "ok"}};
  }

  void refresh(http::ResponseWriter& w) const {
    if (!site_.store.cache) return text(w, 409, "the site runs uncached: nothing to refresh\n");
    site_.store.cache->revalidate();
    // At once rather than after the passes: what they find changed they report themselves, and
    // an operator who asks for a refresh expects no answer kept from before it.
    if (site_.store.changes) site_.store.changes->Changed();
    text(w, 202, "refresh started\n");
  }

  void flush(http::ResponseWriter& w) const {
    if (!site_.store.cache) return text(w, 409, "the site runs uncached: nothing to flush\n");
    auto [deleted, err] = site_.store.cache->Flush();
    if (err) return text(w, 500, "flush failed: " + err.Message() + "\n");
    text(w, 200, "deleted " + std::to_string(deleted) + " keys\n");
  }

  const Site& site_;
  const std::atomic<bool>& stopping_;
  platform::metrics::Registry metrics_;
};

}  // namespace

platform::errors::Result<std::unique_ptr<http::Server>> NewAdminServer(
    const Settings& settings, const Site& site, const std::atomic<bool>& stopping) {
  if (!settings.adminAddr) return nullptr;
  auto admin = std::make_shared<const Admin>(site, stopping);
  auto mux = std::make_shared<http::ServeMux>();
  admin->Register(*mux);
  if (mux->Err()) return mux->Err();
  http::Handler handler = [admin, mux](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  if (!settings.adminToken.empty()) handler = requireToken(settings.adminToken, std::move(handler));
  // A server of its own, so that a flood of headers on the public port, which spends that
  // server's header budget, leaves this one's whole; and a small one, since the operator's
  // requests are short and a flood on this port should cost little.
  return std::make_unique<http::Server>(*settings.adminAddr, adminLayer(std::move(handler)),
                                        http::Timeouts{.read = 10s, .write = 30s, .idle = 60s}, 1,
                                        http::Limits{.headerBudget = 4 << 20});
}

}  // namespace morgenfeld::server
