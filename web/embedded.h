// The files compiled into the executable, as the build's generated source lists them.
#pragma once

#include <span>
#include <string_view>

namespace morgenfeld::web::embedded {

struct File {
  std::string_view path;  // "/"-separated, relative to the set's root ("static/robots.txt")
  std::string_view data;  // the bytes, alive for the whole process
};

// Every built-in file, in the order the build listed them. Safe from many threads.
std::span<const File> Files();

}  // namespace morgenfeld::web::embedded
