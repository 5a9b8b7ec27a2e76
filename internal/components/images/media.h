// The rule for telling SVG from the other media types of images, shared by the service (which
// never decodes SVG) and the handlers that answer with one (which sandbox it).
#pragma once

#include <string_view>

#include "internal/platform/strings/ascii.h"

namespace morgenfeld::images {

// Whether the media type `contentType` is SVG: "image/svg+xml" without regard to case, alone or
// followed by white space or ";" and parameters. "image/svg+xmlx" is another type. Anything
// after the white space counts, since reading too much as SVG only sandboxes an image. Any
// thread may call it.
constexpr bool IsSVG(std::string_view contentType) {
  constexpr std::string_view kSVG = "image/svg+xml";
  if (!platform::strings::StartsWithFold(contentType, kSVG)) return false;
  const std::string_view rest = contentType.substr(kSVG.size());
  return rest.empty() || rest.front() == ';' || platform::strings::IsSpace(rest.front());
}

}  // namespace morgenfeld::images
