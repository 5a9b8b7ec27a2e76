// The request-path layer: records the path as received so that views can build links from it.
#pragma once

#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::templer {

// The context key type of this package.
enum class ctxKey : int {};
// The key under which the path as received is stored.
inline constexpr ctxKey pathKey = ctxKey{0};

// A handler that stores the request's current URL path under pathKey and calls `next`.
platform::http::Handler Middleware(platform::http::Handler next);

// The recorded path with one leading "/" removed. Without one it logs an Error line and returns
// empty text. Safe from many threads.
std::string Path(const platform::context::Context& ctx);

}  // namespace morgenfeld::templer
