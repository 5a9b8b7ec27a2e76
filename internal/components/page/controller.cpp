#include <fmt/format.h>

#include "internal/components/page/page.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::page {

namespace mlog = platform::log;

std::pair<std::vector<PageHeader>, Error> Service::GetPages(
    const platform::context::Context& ctx) const {
  auto [entries, err] = fs->ReadDir("/");
  if (err) return {{}, err};
  std::vector<PageHeader> pages;
  for (const auto& entry : entries) {
    const std::string name = entry->Name();
    if (name.starts_with('.') || name.starts_with('_')) continue;
    auto [header, headerErr] = getPageHeaders(ctx, name);
    if (headerErr) {
      mlog::Error("could not open path", {{"path", name}, {"err", headerErr}});
      continue;
    }
    pages.push_back(std::move(header));
  }
  return {std::move(pages), {}};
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
  page.Content = PlaceholderContent();
  return {std::move(page), err};
}

}  // namespace morgenfeld::page
