// The page catalogue: page folders of the content store with their titles and cover images.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/filesystem/model.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace morgenfeld::page {

// What the home page needs of a page.
struct PageHeader {
  std::string UID;
  std::string Title;
  std::string CoverImageUID;
};

// A whole page: its header plus its HTML content.
struct Page : PageHeader {
  std::string Content;
};

}  // namespace morgenfeld::page
