// The markup of a responsive image element.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "web/components/components.h"

namespace morgenfeld::web::components {
namespace {

// The sample images are sized around these widths: 300 lies below the first, 960 equals one, 1200
// falls between two and 4000 lies above the last.
constexpr std::array<int, 3> kWidths{480, 960, 1600};

ResponsiveImageOptions Options(int width, int height, bool resizable = true) {
  ResponsiveImageOptions o;
  // The address already has a query, so the added width must be joined with an ampersand, which
  // the expected markup holds in its escaped form.
  o.src = "/de/images/abc?v=0123456789";
  o.alt = "Küste";
  o.width = width;
  o.height = height;
  o.resizable = resizable;
  o.widths = kWidths;
  return o;
}

// The expected srcset holds each form narrower than the image and then the image's own width: 1200
// gives 480, 960 and 1200. A width equal to a form is listed once, so 960 gives 480 and 960. With
// no narrower form, as for 300, srcset and sizes are both left out and only src carries the width.
TEST(ResponsiveImage, OffersFormsUpToTheOriginalsWidthNeverTheOriginal) {
  struct Case {
    const char* name;
    ResponsiveImageOptions options;
    std::string want;
  };
  // Eager loading is expected to show as a high fetch priority in place of the lazy attribute, and
  // the classes come last.
  ResponsiveImageOptions first = Options(4000, 3000);
  first.loading = Loading::eager;
  first.classes = kCoverImageClasses;
  ResponsiveImageOptions text = Options(1200, 800);
  text.sizes = kTextImageSizes;
  // At 500 pixels the 480 form would normally be offered. The expected element has neither srcset
  // nor a width parameter, so a refused address must not be extended, while the alt text is kept
  // and escaped.
  ResponsiveImageOptions hostile = Options(500, 500);
  hostile.src = "javascript:alert(1)";
  hostile.alt = "\"><script>";
  // With no query in the address, the width has to start one with a question mark.
  ResponsiveImageOptions plain = Options(1000, 500);
  plain.src = "/en/images/x";
  const Case cases[] = {
      {"wider than every form, first tile", first,
       R"(<img src="/de/images/abc?v=0123456789&amp;w=4000" )"
       R"(srcset="/de/images/abc?v=0123456789&amp;w=480 480w, )"
       R"(/de/images/abc?v=0123456789&amp;w=960 960w, /de/images/abc?v=0123456789&amp;w=1600 )"
       R"(1600w, /de/images/abc?v=0123456789&amp;w=4000 4000w" sizes="(min-width: 48rem) 50vw, 100vw" width="4000" )"
       R"(height="3000" alt="Küste" fetchpriority="high" class="row-start-1 col-start-1 )"
       R"(pointer-events-none w-full h-full object-cover">)"},
      {"between the forms, in the text", text,
       R"(<img src="/de/images/abc?v=0123456789&amp;w=1200" )"
       R"(srcset="/de/images/abc?v=0123456789&amp;w=480 480w, )"
       R"(/de/images/abc?v=0123456789&amp;w=960 960w, /de/images/abc?v=0123456789&amp;w=1200 )"
       R"x(1200w" sizes="(min-width: 40rem) 36rem, calc(100vw - 2.5rem)" width="1200" )x"
       R"(height="800" alt="Küste" )"
       R"(loading="lazy">)"},
      {"as wide as a form", Options(960, 640),
       R"(<img src="/de/images/abc?v=0123456789&amp;w=960" )"
       R"(srcset="/de/images/abc?v=0123456789&amp;w=480 480w, )"
       R"(/de/images/abc?v=0123456789&amp;w=960 960w" sizes="(min-width: 48rem) 50vw, 100vw" width="960" height="640" )"
       R"(alt="Küste" loading="lazy">)"},
      {"narrower than every form", Options(300, 200),
       R"(<img src="/de/images/abc?v=0123456789&amp;w=300" width="300" height="200" )"
       R"(alt="Küste" loading="lazy">)"},
      {"size unknown", Options(0, 0),
       R"(<img src="/de/images/abc?v=0123456789" alt="Küste" loading="lazy">)"},
      {"GIF, animation or SVG", Options(2000, 1000, false),
       R"(<img src="/de/images/abc?v=0123456789" width="2000" height="1000" alt="Küste" )"
       R"(loading="lazy">)"},
      {"hostile values", hostile,
       R"(<img src="about:invalid#FailedSanitizationURL" width="500" height="500" )"
       R"(alt="&#34;&gt;&lt;script&gt;" loading="lazy">)"},
      {"address without a query", plain,
       R"(<img src="/en/images/x?w=1000" srcset="/en/images/x?w=480 480w, /en/images/x?w=960 )"
       R"(960w, /en/images/x?w=1000 1000w" sizes="(min-width: 48rem) 50vw, 100vw" width="1000" height="500" alt="Küste" )"
       R"(loading="lazy">)"},
  };
  for (const Case& c : cases) {
    // All cases fail at the same source line, so the trace tells which one it was. The whole
    // string is compared, which fixes attribute order and escaping too.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponsiveImageElement(c.options), c.want);
  }
  // Without a size it is the plain element.
  EXPECT_EQ(ResponsiveImageElement(Options(0, 0)),
            ImageElement("/de/images/abc?v=0123456789", "Küste", Loading::lazy));
}

}  // namespace
}  // namespace morgenfeld::web::components
