#include <fmt/format.h>

#include <functional>
#include <tuple>

#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"
#include "internal/platform/log/log.h"
#include "internal/platform/task/task.h"

namespace morgenfeld::page {

namespace mlog = platform::log;
namespace task = platform::task;

Result<std::vector<PageHeader>> Service::GetPages(const platform::context::Context& ctx) const {
  auto [entries, err] = fs->ReadDir("/");
  if (err) return err;

  // One slot per page folder, in listing order, so that the waves may finish in any order.
  struct slot {
    std::string uid;
    pageFiles files;
    PageHeader header;
    Error err;
  };
  std::vector<slot> slots;
  for (const auto& entry : entries) {
    std::string name = entry->Name();
    if (name.starts_with('.') || name.starts_with('_')) continue;
    slots.push_back({std::move(name), {}, {}, {}});
  }

  const std::string language = translate::Language(ctx);
  std::vector<std::function<void()>> listings;
  for (slot& s : slots) {
    listings.push_back([this, &language, &s] {
      auto chosen = chooseFiles(language, s.uid);
      s.err = chosen.error();
      s.files = std::move(chosen).value();
    });
  }
  task::All(std::move(listings));
  std::vector<std::function<void()>> reads;
  for (slot& s : slots) {
    if (s.err) continue;
    reads.push_back([this, &s] { std::tie(s.header, s.err) = readHeader(s.uid, s.files); });
  }
  task::All(std::move(reads));

  std::vector<PageHeader> pages;
  for (slot& s : slots) {
    if (s.err) {
      mlog::Error("could not open path", {{"path", s.uid}, {"err", s.err}});
      continue;
    }
    pages.push_back(std::move(s.header));
  }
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
