#include "internal/handlers/handlecontent/render.h"

#include <charconv>
#include <memory>
#include <utility>

#include "internal/handlers/handlecontent/links.h"

namespace morgenfeld::handlecontent {

namespace {

// The slot of an image: an HTML comment, which the HTML of a page can hold in no other way, as
// the renderer drops every piece of raw HTML of the source.
constexpr std::string_view kSlotStart = "<!--image ";
constexpr std::string_view kSlotEnd = "-->";

std::string slot(std::size_t index) {
  return std::string(kSlotStart) + std::to_string(index) + std::string(kSlotEnd);
}

}  // namespace

platform::errors::Result<PageBody> RenderOnPool(platform::task::Pool& pool,
                                                std::chrono::milliseconds deadline,
                                                std::string markdown, std::string folder,
                                                std::string lang, std::string addressPrefix,
                                                markdown::RenderOptions options) {
  // The job owns what it reads: after a deadline it may run on while the request has gone.
  return pool.Call(
      [markdown = std::move(markdown), folder = std::move(folder), lang = std::move(lang),
       addressPrefix = std::move(addressPrefix), options = std::move(options)] {
        PageBody body;
        markdown::Links links;
        links.page = [&](std::string_view uid) { return addressPrefix + PageAddress(lang, uid); };
        links.image = [&body](std::string_view storePath, std::string_view alt) {
          body.images.push_back({std::string(storePath), std::string(alt)});
          return slot(body.images.size() - 1);
        };
        body.rendered = markdown::Render(markdown, folder, links, options);
        return body;
      },
      deadline);
}

std::string FillImages(std::string_view html,
                       const std::function<std::string(std::size_t)>& markup) {
  std::string out;
  out.reserve(html.size());
  std::size_t from = 0;
  for (std::size_t at = html.find(kSlotStart); at != std::string_view::npos;
       at = html.find(kSlotStart, from)) {
    const std::size_t digits = at + kSlotStart.size();
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(html.data() + digits, html.data() + html.size(), index);
    const std::size_t next = static_cast<std::size_t>(end - html.data());
    out.append(html.substr(from, at - from));
    if (ec != std::errc() || html.substr(next, kSlotEnd.size()) != kSlotEnd) {
      out.append(kSlotStart);
      from = digits;
      continue;
    }
    out.append(markup(index));
    from = next + kSlotEnd.size();
  }
  out.append(html.substr(from));
  return out;
}

}  // namespace morgenfeld::handlecontent
