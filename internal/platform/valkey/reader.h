// The reply reader of every connection to Valkey: hiredis's, bounded.
#pragma once

#include <cstddef>

struct redisReader;

namespace morgenfeld::platform::valkey {

// The most elements one array of a reply may announce. hiredis makes room for an array's elements
// as soon as it reads their count, so a server that sends "*2147483647" would have it ask for
// 16 GiB at once; no reply this client asks for comes near this.
inline constexpr long long kMaxArrayElements = 1 << 20;

// A new hiredis reply reader (free it with redisReaderFree) that fails with "Out of memory", as
// hiredis does when an allocation fails, on an array that announces more than kMaxArrayElements.
// Null when hiredis cannot make one. Thread-safe; each reader is used by one thread at a time.
redisReader* NewReader();

}  // namespace morgenfeld::platform::valkey
