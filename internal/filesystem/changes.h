// How an instance learns that the site's content changed, also when another instance found it.
#pragma once

#include <cstdint>

namespace morgenfeld::filesystem {

// The version of the site's content as every instance on one Valkey sees it.
class Changes {
 public:
  virtual ~Changes() = default;
  // A number that changes whenever anything an answer could have been built from may have
  // changed; 0 while nobody can tell (the invalidation connection is lost or Valkey does not
  // answer), when nothing may be kept. A new nonzero value when it is back, never one used
  // before by this process. One atomic load; any thread, lock-free.
  virtual uint64_t Version() const = 0;
  // Reports a change found on this instance: Version() moves on at once here, and on every other
  // instance on the same Valkey within 100 ms. Any thread or task; never blocks longer than one
  // Valkey reply deadline.
  virtual void Changed() const = 0;
};

}  // namespace morgenfeld::filesystem
