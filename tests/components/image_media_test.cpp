/*
 * Runs one table of content types, covering letter case, parameters, longer look-alikes and other
 * types, through IsSVG and compares each answer with the expected one.
 */
#include "internal/components/images/media.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(ImageMedia, IsSVG) {
  struct Case {
    std::string_view type;
    bool svg;
  } cases[] = {
      {"image/svg+xml", true},
      {"IMAGE/SVG+XML; charset=utf-8", true},
      {"image/svg+xml;charset=utf-8", true},
      {"image/svg+xml ; charset=utf-8", true},
      {"image/svg+xml\t;charset=utf-8", true},
      {"Image/Svg+Xml", true},
      // A longer type that merely begins like SVG is another type.
      {"image/svg+xmlx", false},
      {"image/svg+xmlfoo; charset=utf-8", false},
      {"image/svg", false},
      {"image/svg+xm", false},
      {"", false},
      {"image/png", false},
      {"text/xml", false},
      {"application/svg+xml", false},
      {" image/svg+xml", false},
  };
  // The type is streamed into the failure, since all rows share this one line and would otherwise
  // look alike.
  for (const Case& c : cases) EXPECT_EQ(morgenfeld::images::IsSVG(c.type), c.svg) << c.type;
}

}  // namespace
