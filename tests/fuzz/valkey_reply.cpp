// Bytes from a Valkey server, read as the client reads them: hiredis's reply reader, fed the
// stream in pieces, and every reply it completes through each accessor. An array that announces
// more elements than the reader allows fails the stream, however long. The first byte sets the
// piece size (1 to 256); the rest is the stream. An accessor gives a value or an error, never
// both.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/platform/valkey/reader.h"
#include "internal/platform/valkey/valkey.h"

namespace {

namespace valkey = morgenfeld::platform::valkey;

void Check(bool ok) {
  if (!ok) std::abort();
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
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(valkey::NewReader(), redisReaderFree);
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
