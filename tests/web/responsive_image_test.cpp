// The markup of a responsive image element.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "web/components/components.h"

namespace morgenfeld::web::components {
namespace {

constexpr std::array<int, 3> kWidths{480, 960, 1600};

ResponsiveImageOptions Options(int width, int height) {
  ResponsiveImageOptions o;
  o.src = "/de/images/abc";
  o.alt = "Küste";
  o.width = width;
  o.height = height;
  o.widths = kWidths;
  return o;
}

TEST(ResponsiveImage, ListsTheSmallerFormsBelowTheOriginal) {
  struct Case {
    const char* name;
    ResponsiveImageOptions options;
    std::string want;
  };
  ResponsiveImageOptions first = Options(4000, 3000);
  first.loading = Loading::eager;
  first.classes = kCoverImageClasses;
  ResponsiveImageOptions text = Options(1200, 800);
  text.sizes = kTextImageSizes;
  ResponsiveImageOptions unknown = Options(0, 0);
  ResponsiveImageOptions hostile = Options(500, 500);
  hostile.src = "javascript:alert(1)";
  hostile.alt = "\"><script>";
  ResponsiveImageOptions query = Options(1000, 500);
  query.src = "/en/images/x?v=1";
  const Case cases[] = {
      {"wider than every form, first tile", first,
       R"(<img src="/de/images/abc" srcset="/de/images/abc?w=480 480w, /de/images/abc?w=960 960w, )"
       R"(/de/images/abc?w=1600 1600w, /de/images/abc 4000w" sizes="(min-width: 48rem) 50vw, 100vw" )"
       R"(width="4000" height="3000" alt="Küste" fetchpriority="high" class="row-start-1 )"
       R"(col-start-1 pointer-events-none w-full h-full object-cover">)"},
      {"in the text", text,
       R"(<img src="/de/images/abc" srcset="/de/images/abc?w=480 480w, /de/images/abc?w=960 960w, )"
       R"(/de/images/abc 1200w" sizes="(min-width: 40rem) 36rem, )"
       R"x(calc(100vw - 2.5rem)" width="1200" height="800" alt="Küste" loading="lazy">)x"},
      {"as wide as a form", Options(960, 640),
       R"(<img src="/de/images/abc" srcset="/de/images/abc?w=480 480w, /de/images/abc 960w" )"
       R"(sizes="(min-width: 48rem) 50vw, 100vw" width="960" height="640" alt="Küste" )"
       R"(loading="lazy">)"},
      {"narrower than every form", Options(300, 200),
       R"(<img src="/de/images/abc" width="300" height="200" alt="Küste" loading="lazy">)"},
      {"size unknown", unknown, R"(<img src="/de/images/abc" alt="Küste" loading="lazy">)"},
      {"hostile values", hostile,
       R"(<img src="about:invalid#FailedSanitizationURL" width="500" height="500" )"
       R"(alt="&#34;&gt;&lt;script&gt;" loading="lazy">)"},
      {"address with a query", query,
       R"(<img src="/en/images/x?v=1" srcset="/en/images/x?v=1&amp;w=480 480w, )"
       R"(/en/images/x?v=1&amp;w=960 960w, /en/images/x?v=1 1000w" )"
       R"(sizes="(min-width: 48rem) 50vw, 100vw" width="1000" height="500" alt="Küste" )"
       R"(loading="lazy">)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponsiveImageElement(c.options), c.want);
  }
  // Without a size it is the plain element.
  EXPECT_EQ(ResponsiveImageElement(unknown),
            ImageElement("/de/images/abc", "Küste", Loading::lazy));
}

}  // namespace
}  // namespace morgenfeld::web::components
