// Which paths can name a file at all, checked before a store is asked about them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morgenfeld::filesystem {

// The longest name the file systems that WebDAV servers keep their files on allow (NAME_MAX of
// ext4, XFS, Btrfs and ZFS, in bytes).
inline constexpr size_t MaxNameBytes = 255;

// Why no file can be at `path`, or empty text when one can: a "/"-separated segment longer than
// MaxNameBytes, one with a NUL byte, or a "." or ".." segment (empty segments are skipped, as
// stores take "//" for "/"). Never fails; safe from many threads.
std::string InvalidName(std::string_view path);

}  // namespace morgenfeld::filesystem
