#include "internal/components/images/metadata.h"

// libexiv2 0.27 hands its images out as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/platform/log/log.h"

namespace morgenfeld::images {

namespace errors = platform::errors;
namespace mlog = platform::log;

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// The rewrites a file may take before it counts as one libexiv2 cannot clean.
constexpr int kPasses = 8;

// The chunks a PNG needs to be drawn as its author saw it, animation included; every other one
// (tEXt, zTXt, iTXt, eXIf, tIME and private chunks) may say where and by whom it was made.
constexpr std::array<std::string_view, 16> kDrawingChunks{
    "IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM", "gAMA", "iCCP",
    "sBIT", "sRGB", "cICP", "bKGD", "pHYs", "acTL", "fcTL", "fdAT"};

uint32_t BigEndian(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// The orientation of an EXIF block in `exif` (1 when it names none or an invalid one).
int OrientationOf(const Exiv2::ExifData& exif) {
  auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (it == exif.end() || it->count() == 0) return 1;
  const long value = it->toLong();
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

// The XMP toolkit under libexiv2 is not safe from several threads at once on its own: it takes
// this lock around its work.
void LockXMP(void* data, bool lock) {
  auto* mu = static_cast<std::mutex*>(data);
  if (lock) {
    mu->lock();
  } else {
    mu->unlock();
  }
}

// libexiv2 keeps its parser state for XMP in globals that must be set up before threads use
// them, and tells of damaged files on standard error unless told otherwise.
void StartExiv2() {
  static std::once_flag once;
  static std::mutex xmp;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize(LockXMP, &xmp);
    Exiv2::LogMsg::setHandler([](int, const char* message) {
      mlog::Debug("libexiv2", {{"message", std::string(message != nullptr ? message : "")}});
    });
  });
}

using ExivImage = std::unique_ptr<Exiv2::Image>;

ExivImage Open(std::string_view bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ExivImage(Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                             static_cast<long>(bytes.size()))
                       .release());
#pragma GCC diagnostic pop
}

// Whether the image says anything beside its orientation and colour profile.
bool HasMetadata(Exiv2::Image& image) {
  for (const Exiv2::Exifdatum& datum : image.exifData()) {
    if (datum.key() != "Exif.Image.Orientation") return true;
  }
  return !image.xmpData().empty() || !image.xmpPacket().empty() || !image.iptcData().empty() ||
         !image.comment().empty();
}

std::string Contents(Exiv2::BasicIo& io) {
  io.seek(0, Exiv2::BasicIo::beg);
  std::string out(static_cast<size_t>(io.size()), '\0');
  io.read(reinterpret_cast<Exiv2::byte*>(out.data()), static_cast<long>(out.size()));
  return out;
}

// A JPEG up to its end marker, found by walking its segments and scans: a segment (an EXIF
// thumbnail, say) may hold the bytes of an end marker, entropy-coded data never does. Anything
// after it is a file of its own appended, such as a phone's second picture. The whole of `jpeg`
// when it does not walk to an end.
std::string_view UpToEnd(std::string_view jpeg) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  bool scan = false;  // in entropy-coded data, after a scan's header
  for (size_t i = 2; i + 1 < jpeg.size();) {
    if (at(i) != 0xff) {
      if (!scan) return jpeg;
      ++i;
      continue;
    }
    const unsigned char marker = at(i + 1);
    // Stuffed bytes, restart markers and fill bytes are part of the scan.
    if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0xff) {
      i += marker == 0xff ? 1 : 2;
      continue;
    }
    if (marker == 0xd9) return jpeg.substr(0, i + 2);
    if (i + 3 >= jpeg.size()) return jpeg;
    const size_t length = static_cast<size_t>(at(i + 2)) << 8 | at(i + 3);
    if (length < 2) return jpeg;
    i += 2 + length;
    scan = marker == 0xda;
  }
  return jpeg;
}

errors::Result<Stripped> StripPNG(std::string_view png) {
  Stripped out;
  out.bytes.assign(kPNGSignature);
  std::string_view rest = png.substr(kPNGSignature.size());
  while (!rest.empty()) {
    if (rest.size() < 12) return errors::New(errors::Code::kInvalidInput, "PNG chunk is cut");
    const uint64_t length = BigEndian(rest);
    if (length > rest.size() - 12) {
      return errors::New(errors::Code::kInvalidInput, "PNG chunk is cut");
    }
    const std::string_view chunk = rest.substr(0, 12 + length);
    const std::string_view type = chunk.substr(4, 4);
    rest.remove_prefix(chunk.size());
    if (type == "eXIf") {
      // Read only for its orientation, which the caller applies to the pixels.
      auto image = Open(png);
      image->readMetadata();
      out.orientation = OrientationOf(image->exifData());
    }
    bool drawing = false;
    for (std::string_view keep : kDrawingChunks) drawing = drawing || type == keep;
    if (drawing) {
      out.bytes.append(chunk);
    } else {
      out.unchanged = false;
    }
    if (type == "IEND") {
      out.unchanged = out.unchanged && rest.empty();
      break;
    }
  }
  if (out.unchanged) out.bytes.clear();
  return out;
}

errors::Result<Stripped> StripWithExiv2(std::string_view bytes, bool jpeg) {
  std::string_view image = jpeg ? UpToEnd(bytes) : bytes;
  Stripped out;
  std::string rewritten;
  // libexiv2 reads and rewrites the first segment of each kind only: a file with two comments
  // or two EXIF blocks loses one per pass.
  for (int pass = 0; pass < kPasses; ++pass) {
    ExivImage file = Open(image);
    file->readMetadata();
    if (pass == 0) out.orientation = OrientationOf(file->exifData());
    if (!HasMetadata(*file)) {
      if (image.size() == bytes.size()) return out;
      out.unchanged = false;
      out.bytes.assign(image);
      return out;
    }
    Exiv2::ExifData kept;
    if (out.orientation != 1) {
      kept["Exif.Image.Orientation"] = static_cast<uint16_t>(out.orientation);
    }
    file->setExifData(kept);
    file->clearXmpData();
    file->clearXmpPacket();
    file->clearIptcData();
    file->clearComment();
    file->writeMetadata();
    rewritten = Contents(file->io());
    image = jpeg ? UpToEnd(rewritten) : std::string_view(rewritten);
  }
  return errors::New(errors::Code::kInvalidInput, "metadata is left after every pass");
}

}  // namespace

errors::Result<Stripped> StripMetadata(std::string_view bytes) {
  StartExiv2();
  if (bytes.starts_with(kPNGSignature)) {
    try {
      return StripPNG(bytes);
    } catch (const Exiv2::AnyError& e) {
      return errors::New(errors::Code::kInvalidInput, std::string("PNG EXIF: ") + e.what());
    }
  }
  const bool jpeg = bytes.starts_with("\xff\xd8\xff");
  const bool webp = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (!jpeg && !webp) {
    return errors::New(errors::Code::kInvalidInput, "no JPEG, PNG or WebP image");
  }
  try {
    return StripWithExiv2(bytes, jpeg);
  } catch (const Exiv2::AnyError& e) {
    return errors::New(errors::Code::kInvalidInput, std::string("metadata: ") + e.what());
  }
}

}  // namespace morgenfeld::images
