// What content mode's catalogue takes from a content file's front matter. Not part of the
// target's contract.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/frontmatter/frontmatter.h"
#include "internal/components/page/page.h"

namespace morgenfeld::page {

struct ReportedFiles {
  std::mutex mu;
  std::set<std::string> versions;
};

struct Service::aliasTable {
  // Alias without trailing "/" → folder name.
  std::map<std::string, std::string, std::less<>> folders;
  platform::codec::Time until;
  // The version of the site's content the table was read at (Changes), 0 without one.
  uint64_t version = 0;
  // The earliest change of a publishing rule among the pages read.
  std::optional<platform::codec::Time> nextChange;
};

struct Service::aliasMemo {
  std::mutex mu;
  std::map<std::string, aliasTable> byLanguage;
};

// Notes `next`, a time at which a publishing rule weighed for the request of `ctx` changes its
// verdict, for ScheduleOf; nothing without one or without WithSchedule.
void NoteSchedule(const platform::context::Context& ctx,
                  const std::optional<platform::codec::Time>& next);

// The front matter of `text`, the content of `file`; a block that cannot be read is logged as an
// Error with the file's path and the parser's message, once per version of the file.
frontmatter::Document readFrontMatter(ReportedFiles& reported, const filesystem::FileInfo& file,
                                      std::string_view text);

// The image of `images` that `fields` names as cover; `fallback` when it names none or none of
// these.
std::shared_ptr<const filesystem::FileInfo> CoverOf(
    const std::vector<std::shared_ptr<const filesystem::FileInfo>>& images,
    std::shared_ptr<const filesystem::FileInfo> fallback, const frontmatter::Fields& fields);

// The first publishDate or expiryDate of `fields` after `now`, if any.
std::optional<platform::codec::Time> NextChange(const frontmatter::Fields& fields,
                                                const platform::codec::Time& now);

// Copies what `fields` says of a page into `page`.
void Describe(const frontmatter::Fields& fields, PageContent& page);

}  // namespace morgenfeld::page
