// Open-file limits and counts of processes, for tests that hold many connections.
#pragma once

#include <sys/types.h>

namespace morgenfeld::faults {

// Raises this process's soft open-file limit to at least `least`, and the hard limit first when
// it is lower and the process may raise it (root may). Child processes started afterwards
// inherit the limit. Returns the soft limit in force afterwards, which is below `least` when it
// could not be raised that far.
long RaiseOpenFileLimit(long least);

// The soft open-file limit of process `pid` (its "Max open files" in /proc); -1 when unreadable,
// a very large number when unlimited.
long OpenFileLimitOf(pid_t pid);

// The number of open descriptors of process `pid`; -1 when unreadable.
int OpenFileCount(pid_t pid);

}  // namespace morgenfeld::faults
