// Components shared by the site's pages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/platform/html/html.h"

namespace morgenfeld::web::components {

// An image tile: the image at `src` (escaped, not validated) with the child handed over laid on
// top of it in the same grid cell. The component refers to `src`, which must outlive it. Fails
// with the context's error when it is already done, or with a failed write.
platform::html::Component ImageTile(std::string_view src);

// How an image is fetched: eagerly and first (the first tile), or lazily once near the viewport.
enum class Loading { eager, lazy };

// The markup of a plain image element: `src` and `alt` escaped (`src` sanitised), `classes` as
// its class attribute when not empty; eager images carry fetchpriority="high", lazy ones
// loading="lazy". Never fails; safe from many threads.
std::string ImageElement(std::string_view src, std::string_view alt, Loading loading,
                         std::string_view classes = "");

// The `sizes` of a home page tile: two columns from 48rem on, the whole width below.
inline constexpr std::string_view kTileSizes = "(min-width: 48rem) 50vw, 100vw";
// The `sizes` of a page's cover, as wide as the page.
inline constexpr std::string_view kCoverSizes = "100vw";
// The `sizes` of an image in a page's text: the text column, 36rem (about 70 characters a line),
// or the page within gutters of 1.25rem on narrower screens.
inline constexpr std::string_view kTextImageSizes =
    "(min-width: 40rem) 36rem, calc(100vw - 2.5rem)";

// What a responsive image element is made of. The views must outlive the element's making (and
// the component's rendering).
struct ResponsiveImageOptions {
  std::string_view src;  // the original's address; its forms are src?w=N (or src&w=N)
  std::string_view alt;
  int width = 0;  // the original's size in pixels; 0 when unknown
  int height = 0;
  bool resizable = false;       // forms of it are made (a still JPEG, PNG or WebP image)
  std::span<const int> widths;  // the widths smaller forms exist at, ascending
  std::string_view sizes = kTileSizes;
  Loading loading = Loading::lazy;
  std::string_view classes;  // the class attribute, when not empty
};

// The markup of an image element: for a resizable image of known size, `src` the form at the
// original's own width ("src?w=W") and a `srcset` of the forms at the widths below it and that
// one ("src?w=N Nw, ..., src?w=W Ww", never the original itself) with `sizes`, when there is a
// smaller form; else `src` itself (sanitised; a refused address has no forms). `width` and
// `height` when known, `alt`, fetchpriority="high" for eager images and loading="lazy" for lazy
// ones, and `class`; every value escaped. Without a known size it is the plain element of
// ImageElement. Never fails; safe from many threads.
std::string ResponsiveImageElement(const ResponsiveImageOptions& options);

// `src` with the query value w=`width` added ("?w=480", or "&w=480" when it has a query).
std::string WidthAddress(std::string_view src, int width);

// ResponsiveImageElement as a component, which keeps a copy of `options` (not of what its views
// refer to). Fails with the context's error when it is already done, or with a failed write.
platform::html::Component ResponsiveImage(const ResponsiveImageOptions& options);

// The class attribute a cover image needs to fill its tile, whose height the tile sets.
inline constexpr std::string_view kCoverImageClasses =
    "row-start-1 col-start-1 pointer-events-none w-full h-full object-cover";

// A cover tile: a grid of one cell with the class attribute `classes` (which sets its size;
// written unchanged) holding the whole image element `image` (markup made by the caller, such
// as ImageElement with kCoverImageClasses; written unchanged) and the child handed over laid on
// top of it; an empty `image` leaves the cell to the tile's background. Refers to `image` and
// `classes`, which must outlive it. Fails with the context's error when it is already done, or with
// a failed write.
platform::html::Component CoverTile(std::string_view image, std::string_view classes);

// The level of a page's title heading.
enum class Heading { h1, h2 };

// A page's title as the heading laid over its cover: its level, its class attribute (written
// unchanged) and its text (escaped). The views must outlive the component made of it.
struct Title {
  Heading level = Heading::h1;
  std::string_view classes;
  std::string_view text;
  // The heading takes focus from a script (tabindex="-1"), where a swapped-in page begins.
  bool focusTarget = false;
};

// The title heading as a component, the child a page hands to its cover tile. Refers to `title`,
// which must outlive it. Fails only with a failed write.
platform::html::Component TitleHeading(const Title& title);

// How a tile's link is written; the defaults are the placeholder site's.
struct TileLinkStyle {
  // The anchor's class attribute, written unchanged.
  std::string_view classes;
  // The attribute that asks the preload extension to fetch the page on hover.
  std::string_view preloadAttribute = "preload";
  // The heading's class attribute, written unchanged.
  std::string_view headingClasses = "text-3xl font-bold text-white hover:underline text-shadow-lg";
};

// Writes the link a home page's tile lays over its cover: an anchor styled by `style` to `href`,
// preloaded on hover, around the h2 heading `title` (escaped). Returns the first failed write.
// Used by one rendering on one thread.
platform::errors::Error WriteTileLink(const TileLinkStyle& style, std::string_view href,
                                      std::string_view title, platform::html::Writer& w);

}  // namespace morgenfeld::web::components
