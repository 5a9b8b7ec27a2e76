// Bytes from a Valkey server, read as the client reads them: hiredis's reply reader, fed the
// stream in pieces, and every reply it completes through each accessor. The first byte sets the
// piece size (1 to 256); the rest is the stream. An accessor gives a value or an error, never
// both.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/platform/valkey/valkey.h"

namespace {

namespace valkey = morgenfeld::platform::valkey;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether the stream announces an array of a million elements or more anywhere. hiredis 0.14
// allocates an array's element table as soon as it reads the count (16 GiB for "*2147483647"),
// so such a reply stops the fuzzer as out of memory; it is a known finding, kept out here so that
// the target goes on looking for others.
bool AnnouncesHugeArray(std::string_view stream) {
  for (size_t star = stream.find('*'); star != std::string_view::npos;
       star = stream.find('*', star + 1)) {
    size_t digits = stream.find_first_not_of("0123456789", star + 1);
    if ((digits == std::string_view::npos ? stream.size() : digits) - star - 1 > 6) return true;
  }
  return false;
}

void Read(const valkey::Reply& reply) {
  const bool failed = static_cast<bool>(reply.Err());
  auto [bytes, bytesErr] = reply.AsBytes();
  Check(!bytesErr || bytes.empty());
  Check(!failed || bytesErr);
  auto [view, viewErr] = reply.AsView();
  Check(view == bytes && static_cast<bool>(viewErr) == static_cast<bool>(bytesErr));
  auto [text, textErr] = reply.AsText();
  Check(text == bytes && static_cast<bool>(textErr) == static_cast<bool>(bytesErr));
  auto [number, numberErr] = reply.AsInt64();
  Check(!numberErr || number == 0);
  valkey::ScanPage page = reply.AsScan();
  Check(!page.err || (page.cursor == 0 && page.keys.empty()));
  Check(!failed || page.err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (AnnouncesHugeArray(stream)) return 0;
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  for (size_t at = 0; at < stream.size(); at += piece) {
    redisReaderFeed(reader.get(), stream.data() + at, std::min(piece, stream.size() - at));
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return 0;
      if (raw == nullptr) break;
      Read(valkey::Reply(
          std::shared_ptr<const redisReply>(static_cast<redisReply*>(raw), freeReplyObject)));
    }
  }
  return 0;
}
