// A page's Markdown rendered on the render pool instead of the request's I/O loop. The store is
// read only on the loop: the images of the page are left as slots in the HTML, which the caller
// fills on its own task once the render is back. Not part of the handlers' contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/markdown/markdown.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/task/pool.h"

namespace morgenfeld::handlecontent {

// An image of the page, in the order of the page: its store path and its alt text.
struct ImageRef {
  std::string storePath;
  std::string alt;
};

struct PageBody {
  // The page rendered; its html holds a slot for each of `images`.
  markdown::Rendered rendered;
  std::vector<ImageRef> images;
};

// Renders `markdown` of the page in store folder `folder` with `options`, its page links in
// `lang` and beginning with `addressPrefix`, on `pool` within `deadline`; the pool's error when it
// cannot (task::ErrPoolFull, task::ErrDeadline, ...). The calling task waits without holding its
// loop. Thread-safe.
platform::errors::Result<PageBody> RenderOnPool(platform::task::Pool& pool,
                                                std::chrono::milliseconds deadline,
                                                std::string markdown, std::string folder,
                                                std::string lang, std::string addressPrefix,
                                                markdown::RenderOptions options = {});

// `html` with the slot of image i replaced by markup(i).
std::string FillImages(std::string_view html,
                       const std::function<std::string(std::size_t)>& markup);

}  // namespace morgenfeld::handlecontent
