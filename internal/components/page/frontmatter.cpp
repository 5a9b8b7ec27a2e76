/*
 * Turns a content file's front matter into page details and derives services with other publishing
 * settings. Each derived service is a copy that leaves the one it came from untouched, so the
 * calls can be chained. It gets an alias memo of its own, because tables are kept by language
 * alone and would otherwise mix the results of different settings.
 */
#include "internal/components/page/frontmatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/platform/log/log.h"

namespace morgenfeld::page {
namespace {

namespace mlog = platform::log;

// A file version as the store tells it: a new modification time or size is a new version.
std::string Version(const filesystem::FileInfo& file) {
  const platform::codec::Time t = file.ModTime();
  return fmt::format("{}\n{}.{}\n{}", file.Path(), t.seconds, t.nanos, file.Size());
}

// How many versions are remembered before the memory starts over; a file then is logged again.
constexpr std::size_t kMaxReported = 4096;

}  // namespace

frontmatter::Document readFrontMatter(ReportedFiles& reported, const filesystem::FileInfo& file,
                                      std::string_view text) {
  frontmatter::Document doc = frontmatter::Split(text);
  if (!doc.err) return doc;
  {
    std::lock_guard<std::mutex> lock(reported.mu);
    if (reported.versions.size() >= kMaxReported) reported.versions.clear();
    // A failed insert means this version was logged before. The lock covers check and insert
    // together, so two threads reading the same broken file do not both log it, and it is released
    // before the logging starts.
    if (!reported.versions.insert(Version(file)).second) return doc;
  }
  mlog::Error("could not read front matter", {{"path", file.Path()}, {"err", doc.err}});
  return doc;
}

std::shared_ptr<const filesystem::FileInfo> CoverOf(
    const std::vector<std::shared_ptr<const filesystem::FileInfo>>& images,
    std::shared_ptr<const filesystem::FileInfo> fallback, const frontmatter::Fields& fields) {
  if (!fields.cover) return fallback;
  auto named = std::find_if(images.begin(), images.end(),
                            [&](const auto& image) { return image->Name() == *fields.cover; });
  return named != images.end() ? *named : fallback;
}

std::optional<platform::codec::Time> NextChange(const frontmatter::Fields& fields,
                                                const platform::codec::Time& now) {
  std::optional<platform::codec::Time> next;
  for (const auto& when : {fields.publishDate, fields.expiryDate}) {
    // Only times strictly after `now` count, and the earlier one wins: with now 100, publishDate
    // 150 and expiryDate 120, `next` becomes 150, then 120.
    if (when && when->After(now) && (!next || next->After(*when))) next = when;
  }
  return next;
}

void Describe(const frontmatter::Fields& fields, PageContent& page) {
  page.Title = fields.title.value_or("");
  page.Description = fields.description.value_or("");
  page.Date = fields.date;
  // Without lastmod, `Updated` keeps the file's modification time that GetPageContent put there.
  if (fields.lastmod) page.Updated = *fields.lastmod;
  page.Toc = fields.toc.value_or(false);
  page.Aliases = fields.aliases;
}

Service Service::ReadingFrontMatter(Clock clock) const {
  Service copy = *this;
  copy.now = std::move(clock);
  // Set together with the clock, since GetPageContent dereferences `reported` whenever `now` is
  // set.
  copy.reported = std::make_shared<ReportedFiles>();
  copy.aliases = std::make_shared<aliasMemo>();
  return copy;
}

Service Service::WatchingChanges(std::shared_ptr<const filesystem::Changes> watched) const {
  Service copy = *this;
  copy.changes = std::move(watched);
  // FindAlias compares version numbers, and one taken from another Changes could match by chance.
  copy.aliases = std::make_shared<aliasMemo>();
  return copy;
}

Service Service::PublishingEverything() const {
  Service copy = *this;
  copy.publishAll = true;
  copy.aliases = std::make_shared<aliasMemo>();
  return copy;
}

bool Service::published(const frontmatter::Fields& fields, const platform::codec::Time& at) const {
  return publishAll || frontmatter::Published(fields, at);
}

}  // namespace morgenfeld::page
