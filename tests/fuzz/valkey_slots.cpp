// What a cluster node says about the cluster, read as the client reads it: every reply of the
// stream (the bytes after the first line feed) through the slot map parser, and the first line
// as the text of an error reply that may redirect, and as a key. A map names only slots that
// exist, sorted by the first slot of each shard; a redirection names a slot that exists.
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/platform/valkey/reader.h"
#include "internal/platform/valkey/slots.h"

namespace {

namespace valkey = morgenfeld::platform::valkey;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadMap(const redisReply& reply) {
  auto [map, err] = valkey::ParseSlots(reply, "127.0.0.1:7000");
  Check(!err || map.empty());
  for (size_t i = 0; i < map.size(); ++i) {
    Check(!map[i].primary.empty() && !map[i].ranges.empty());
    for (auto [first, last] : map[i].ranges) Check(first <= last && last < valkey::kSlots);
    if (i > 0) Check(map[i - 1].ranges.front().first <= map[i].ranges.front().first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  auto redirect = valkey::ParseRedirect(line, "[::1]:7000");
  Check(!redirect || (redirect->slot < valkey::kSlots && !redirect->address.empty()));
  Check(valkey::SlotOf(line) < valkey::kSlots);
  if (eol == std::string_view::npos) return 0;
  const std::string_view stream = input.substr(eol + 1);
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(valkey::NewReader(), redisReaderFree);
  redisReaderFeed(reader.get(), stream.data(), stream.size());
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK || raw == nullptr) return 0;
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                       freeReplyObject);
    ReadMap(*reply);
  }
}
