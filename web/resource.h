// The built-in file set: the style sheet and its source, the font, the htmx script, the favicon
// and the robots file, compiled into the executable.
#pragma once

#include "internal/platform/http/http.h"

namespace morgenfeld::web {

// The whole set: the root "." holds the folder "static", which holds css/, fonts/, js/,
// favicon.png and robots.txt; every folder's children are in byte order of their names. Built on
// first use; safe from many threads.
const platform::http::FileTree& Static();

// The folder "static" of Static() as a tree of its own (its root "." is that folder). When it
// cannot be made, logs the error and stops the process with exit status 1.
platform::http::FileTree GetStaticFS();

}  // namespace morgenfeld::web
