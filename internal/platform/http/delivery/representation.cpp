#include "internal/platform/http/delivery/representation.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http::delivery {

namespace encoding = platform::encoding;
namespace mlog = platform::log;

namespace {

// The representations one thread made last. The tasks of a thread never suspend while they use
// it, so it needs no lock; what a task holds on to is kept alive by its shared pointer.
class Recent {
 public:
  std::shared_ptr<const Representation> Find(std::string_view body, encoding::Coding coding,
                                             int level) {
    for (Slot& slot : slots_) {
      // Comparing with the kept bodies of the same length costs less than hashing the body: they
      // are few, and two pages part within their first kilobytes, where their own content
      // starts.
      if (slot.coding == coding && slot.level == level && slot.rep->body.size() == body.size() &&
          slot.rep->body == body) {
        slot.used = ++clock_;
        return slot.rep;
      }
    }
    return nullptr;
  }

  void Keep(encoding::Coding coding, int level, std::shared_ptr<const Representation> rep) {
    const size_t size = Size(*rep);
    if (rep->body.size() > kMaxKeptBody || size > kMaxKeptBytes) return;
    slots_.push_back({coding, level, ++clock_, size, std::move(rep)});
    bytes_ += size;
    while (slots_.size() > kMaxKept || bytes_ > kMaxKeptBytes) DropLeastRecent();
  }

 private:
  struct Slot {
    encoding::Coding coding;  // the coding asked for, which the representation may not have
    int level;
    uint64_t used;
    size_t size;
    std::shared_ptr<const Representation> rep;
  };

  static size_t Size(const Representation& rep) {
    return rep.body.capacity() + rep.encoded.capacity() + rep.tag.capacity();
  }

  void DropLeastRecent() {
    auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                   [](const Slot& a, const Slot& b) { return a.used < b.used; });
    bytes_ -= oldest->size;
    *oldest = std::move(slots_.back());
    slots_.pop_back();
  }

  std::vector<Slot> slots_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
};

std::shared_ptr<const Representation> Make(std::string body, encoding::Coding coding, int level) {
  auto rep = std::make_shared<Representation>();
  rep->body = std::move(body);
  if (coding != encoding::Coding::kIdentity) {
    auto [encoded, err] = encoding::Compress(coding, rep->body, level);
    if (err) {
      mlog::Error("could not compress answer", {{"err", err}, {"coding", encoding::Name(coding)}});
    } else if (encoded.size() < rep->body.size()) {
      rep->coding = coding;
      rep->encoded = std::move(encoded);
    }
  }
  rep->tag = encoding::StrongTag(rep->Sent());
  return rep;
}

}  // namespace

std::shared_ptr<const Representation> Represent(std::string body, encoding::Coding coding,
                                                int level) {
  thread_local Recent recent;
  if (coding == encoding::Coding::kIdentity) level = 0;
  if (auto found = recent.Find(body, coding, level)) return found;
  // A held body grew by doubling; what is kept should not carry the slack.
  if (body.size() <= kMaxKeptBody) body.shrink_to_fit();
  auto rep = Make(std::move(body), coding, level);
  recent.Keep(coding, level, rep);
  return rep;
}

}  // namespace morgenfeld::platform::http::delivery
