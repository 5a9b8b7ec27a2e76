#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <tuple>

#include "internal/components/page/frontmatter.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::page {

namespace mlog = platform::log;
namespace task = platform::task;

Result<std::vector<std::pair<PageHeader, Service::headerExtra>>> Service::readPages(
    const platform::context::Context& ctx) const {
  auto [entries, err] = fs->ReadDir("/");
  if (err) return err;

  // One slot per page folder, in listing order, so that the waves may finish in any order.
  struct slot {
    std::string uid;
    pageFiles files;
    PageHeader header;
    headerExtra extra;
    Error err;
    // Where the folder has no content file in the listing's language: the ones it has.
    LanguageSet elsewhere;
  };
  std::vector<slot> slots;
  slots.reserve(entries.size());
  for (const auto& entry : entries) {
    std::string name = entry->Name();
    if (IsDraft(name)) continue;
    slots.push_back({std::move(name), {}, {}, {}, {}, {}});
  }

  // What the listings share, so that each captures two pointers, which a std::function holds
  // without an allocation of its own.
  struct pass {
    const Service* service;
    std::string language;
  } const shared{this, translate::Language(ctx)};
  std::vector<std::function<void()>> listings;
  listings.reserve(slots.size());
  for (slot& s : slots) {
    listings.push_back([&shared, &s] {
      auto chosen = shared.service->chooseFiles(shared.language, s.uid, &s.elsewhere);
      s.err = chosen.error();
      s.files = std::move(chosen).value();
    });
  }
  task::All(std::move(listings));
  std::vector<std::function<void()>> reads;
  reads.reserve(slots.size());
  for (slot& s : slots) {
    if (s.err) continue;
    reads.push_back(
        [this, &s] { std::tie(s.header, s.err) = readHeader(s.uid, s.files, &s.extra); });
  }
  task::All(std::move(reads));

  std::vector<std::pair<PageHeader, headerExtra>> pages;
  pages.reserve(slots.size());
  for (slot& s : slots) {
    NoteSchedule(ctx, s.extra.nextChange);
    // An unpublished page is no failure, just no page yet or any more.
    if (s.err == ErrUnpublished) continue;
    // A page not written in this language is simply not part of its listing.
    if (onlyTranslated && s.err == ErrNoContent && s.elsewhere.Any()) continue;
    if (s.err) {
      mlog::Error("could not open path", {{"path", s.uid}, {"err", s.err}});
      continue;
    }
    pages.emplace_back(std::move(s.header), std::move(s.extra));
  }
  return pages;
}

Result<std::vector<PageHeader>> Service::GetPages(const platform::context::Context& ctx) const {
  auto [read, err] = readPages(ctx);
  if (err) return err;
  // Pages with a weight come first, lightest first; the others keep the listing order after
  // them.
  std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) {
    const auto& wa = a.second.weight;
    const auto& wb = b.second.weight;
    return wa && (!wb || *wa < *wb);
  });
  std::vector<PageHeader> pages;
  pages.reserve(read.size());
  for (auto& [header, extra] : read) pages.push_back(std::move(header));
  return pages;
}

std::pair<Page, Error> Service::GetPage(const platform::context::Context& ctx,
                                        const std::string& uid) const {
  auto [header, err] = getPageHeaders(ctx, uid);
  mlog::Debug(
      "got page",
      {{"page", mlog::Value::Text(fmt::format("{{UID:{} Title:{} CoverImageUID:{}}}", header.UID,
                                              header.Title, header.CoverImageUID))},
       {"err", err}});
  Page page;
  page.UID = uid;
  page.Title = "This is my page Title";
  page.CoverImageUID = "uid";
  page.Content = *placeholder;
  return {std::move(page), err};
}

}  // namespace morgenfeld::page
