#include "internal/platform/valkey/reader.h"

#include <hiredis/hiredis.h>

namespace morgenfeld::platform::valkey {

namespace {

// hiredis's own array function, behind the bound; set once with the table below.
void* (*hiredisCreateArray)(const redisReadTask*, int) = nullptr;

void* CreateBoundedArray(const redisReadTask* task, int elements) {
  if (elements > kMaxArrayElements) return nullptr;
  return hiredisCreateArray(task, elements);
}

// hiredis's functions with the bound in front of its array function; made from the table of the
// first reader, which is the same for every reader.
redisReplyObjectFunctions* BoundedFunctions(const redisReplyObjectFunctions& defaults) {
  static redisReplyObjectFunctions bounded = [&defaults] {
    hiredisCreateArray = defaults.createArray;
    redisReplyObjectFunctions f = defaults;
    f.createArray = CreateBoundedArray;
    return f;
  }();
  return &bounded;
}

}  // namespace

redisReader* NewReader() {
  redisReader* reader = redisReaderCreate();
  if (reader != nullptr && reader->fn != nullptr && reader->fn->createArray != nullptr) {
    reader->fn = BoundedFunctions(*reader->fn);
  }
  return reader;
}

}  // namespace morgenfeld::platform::valkey
