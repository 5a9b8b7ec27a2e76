#include "internal/platform/codec/deflate.h"

#include <zlib.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace morgenfeld::platform::codec {
namespace {

// Negative window bits select raw DEFLATE: no zlib header, no checksum trailer.
constexpr int kMaxWindowBits = 15;
constexpr int kMinWindowBits = 9;
constexpr int kBestCompression = 9;
constexpr int kMaxMemLevel = 8;
// zlib keeps this much lookahead out of the match window.
constexpr size_t kMinLookahead = 262;

// A full-size compressor costs a quarter megabyte, which dwarfs the work for a short path and
// makes the allocator hand memory back and forth with the kernel on every call. A window that
// spans the input plus zlib's lookahead, and a memory level whose symbol buffer (1 << (level + 6))
// holds every symbol of the input in one block, give the same stream as the full-size settings.
int WindowBitsFor(size_t size) {
  int bits = kMinWindowBits;
  while (bits < kMaxWindowBits && (size_t{1} << bits) < size + kMinLookahead) ++bits;
  return bits;
}

int MemLevelFor(size_t size) {
  int level = 1;
  while (level < kMaxMemLevel && (size_t{1} << (level + 6)) < size + 2) ++level;
  return level;
}

errors::Error ZlibError(errors::Code code, const char* what, const z_stream& stream) {
  std::string text = std::string("flate: ") + what;
  if (stream.msg != nullptr) {
    text += ": ";
    text += stream.msg;
  }
  return errors::New(code, std::move(text));
}

Bytef* In(std::string_view bytes) {
  // zlib's interface is not const-correct; it never writes through next_in.
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

// Making and ending a compressor for each call cost a fifth of compressing a short path and two
// allocations, and a reset one gives the very stream of a fresh one: each thread keeps its small
// compressors. Large ones are made for the call and freed after it, so that a thread holds only a
// few kilobytes.
constexpr int kKeptWindowBits = 10;
constexpr int kKeptMemLevel = 4;

class Compressors {
 public:
  Compressors() = default;
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;
  ~Compressors() {
    for (auto& slot : kept_) {
      if (slot) deflateEnd(slot.get());
    }
  }

  static Compressors& OfThread() {
    thread_local Compressors compressors;
    return compressors;
  }

  // A reset compressor for `bits` and `level`; nullptr when none can be made (`err` says why).
  // Hand it back to Done.
  z_stream* Get(int bits, int level, errors::Error& err) {
    std::unique_ptr<z_stream>* slot = Slot(bits, level);
    if (slot != nullptr && *slot) {
      if (deflateReset(slot->get()) == Z_OK) return slot->get();
      deflateEnd(slot->get());
      slot->reset();
    }
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), kBestCompression, Z_DEFLATED, -bits, level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      err = ZlibError(errors::Code::kInternal, "compressor init", *stream);
      return nullptr;
    }
    if (slot == nullptr) return stream.release();
    *slot = std::move(stream);
    return slot->get();
  }

  // Ends a compressor that is not kept.
  void Done(z_stream* stream, int bits, int level) {
    if (Slot(bits, level) != nullptr) return;
    deflateEnd(stream);
    delete stream;
  }

 private:
  std::unique_ptr<z_stream>* Slot(int bits, int level) {
    if (bits > kKeptWindowBits || level > kKeptMemLevel) return nullptr;
    return &kept_[static_cast<size_t>((bits - kMinWindowBits) * kKeptMemLevel + level - 1)];
  }

  std::array<std::unique_ptr<z_stream>, (kKeptWindowBits - kMinWindowBits + 1) * kKeptMemLevel>
      kept_;
};

}  // namespace

errors::Result<std::string> Deflate(std::string_view bytes) {
  const int bits = WindowBitsFor(bytes.size());
  const int level = MemLevelFor(bytes.size());
  Compressors& compressors = Compressors::OfThread();
  errors::Error err;
  z_stream* stream = compressors.Get(bits, level, err);
  if (stream == nullptr) return err;
  std::string out(deflateBound(stream, bytes.size()), '\0');
  stream->next_in = In(bytes);
  stream->avail_in = static_cast<uInt>(bytes.size());
  stream->next_out = reinterpret_cast<Bytef*>(out.data());
  stream->avail_out = static_cast<uInt>(out.size());
  if (deflate(stream, Z_FINISH) == Z_STREAM_END) {
    out.resize(stream->total_out);
  } else {
    err = ZlibError(errors::Code::kInternal, "compress", *stream);
    out.clear();
  }
  compressors.Done(stream, bits, level);
  if (err) return err;
  return out;
}

errors::Result<std::string> Inflate(std::string_view compressed, size_t limit) {
  z_stream stream{};
  int rc = inflateInit2(&stream, -kMaxWindowBits);
  if (rc != Z_OK) return ZlibError(errors::Code::kInternal, "decompressor init", stream);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

  stream.next_in = In(compressed);
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 16384> chunk;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    // No progress is possible only when the input ended before the final block.
    if (rc == Z_BUF_ERROR) return errors::New(errors::Code::kInvalidInput, "flate: unexpected EOF");
    if (rc != Z_OK && rc != Z_STREAM_END)
      return ZlibError(errors::Code::kInvalidInput, "corrupt input", stream);
    size_t produced = chunk.size() - stream.avail_out;
    if (produced > limit - out.size()) {
      return errors::New(errors::Code::kTooLarge,
                         fmt::format("flate: output exceeds {} bytes", limit));
    }
    out.append(chunk.data(), produced);
  } while (rc != Z_STREAM_END);
  return out;
}

}  // namespace morgenfeld::platform::codec
