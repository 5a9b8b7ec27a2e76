// Removing what an image file says beside its pixels (EXIF, XMP, IPTC, comments, text chunks)
// without decoding it. Not part of the service's contract; split off so that it can be fuzzed.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"

namespace morgenfeld::images {

// What StripMetadata left of an image.
struct Stripped {
  bool unchanged = true;  // nothing to remove: the bytes are the original's
  std::string bytes;      // the image without its metadata, when not unchanged
  int orientation = 1;    // the EXIF orientation it carried (1: upright or none)
};

// `bytes`, a JPEG or WebP image, rewritten by libexiv2 (in as many passes as it takes, a few at
// most) with the EXIF orientation as its only metadata beside the ICC profile, and a JPEG cut
// after its end marker (a phone's second picture there carries EXIF of its own); a PNG with only
// the chunks that draw it (the ICC profile included), its text, EXIF and time chunks dropped.
// The pixels are never decoded or re-encoded. An error (kInvalidInput) for a format it does not
// rewrite, bytes libexiv2 cannot parse or still finds metadata in after its passes, and a PNG
// whose chunks do not add up to the file. Safe from many threads.
platform::errors::Result<Stripped> StripMetadata(std::string_view bytes);

}  // namespace morgenfeld::images
