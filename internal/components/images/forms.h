// The smaller forms of one image service: the ones kept in memory, the resizes under way (one
// per form, however many requests ask for it) and the pixel budget they take, and the forms known
// to be answered with their original.
#pragma once

#include <memory>
#include <string>

#include "internal/components/images/budget.h"
#include "internal/components/images/flight.h"
#include "internal/components/images/images.h"
#include "internal/components/images/recent.h"

namespace morgenfeld::images {

// One smaller form of one version of one image.
struct formKey {
  formKey(std::string path, std::string version, Variant v);

  std::string path;
  std::string version;  // filesystem::VersionOf the original
  Variant variant;
  std::string name;   // NameOf(variant)
  std::string image;  // path and version: the one image the form is made of
  std::string key;    // image and name: the form
};

// What a request for a smaller form gets.
struct formOutcome {
  enum class Kind {
    made,      // `bytes` are the smaller form
    original,  // the original answers; `bytes` are its bytes when they were read already
    failed,    // the original could not be read: `err`
    busy,      // not within the budget, or not within the deadline
  };
  Kind kind = Kind::busy;
  std::shared_ptr<const std::string> bytes;
  Error err;
};

// Shared by the copies of one service (std::make_shared). Safe from many threads and tasks.
class forms : public std::enable_shared_from_this<forms> {
 public:
  explicit forms(Limits limits);

  // The form `k`: kept in memory or in `derived` (when not null), or else made from the original
  // read through `fs`, within the budget, by the one resize that every request for `k` waits for
  // until its `deadline`. Its size is looked up in, and put into, `sizes`.
  formOutcome Get(const formKey& k, const fileSystem& fs,
                  const std::shared_ptr<const filesystem::DerivedStore>& derived, sizeMemo& sizes,
                  Clock::time_point deadline);

  const Limits& limits() const { return limits_; }

 private:
  using flight = std::shared_ptr<Flight<formOutcome>>;
  struct job;

  // Has `k` made for the flight `f` that the caller leads, or finishes it at once.
  void lead(const formKey& k, const flight& f, const fileSystem& fs,
            std::shared_ptr<const filesystem::DerivedStore> derived, sizeMemo& sizes);
  // On a worker: resizes, keeps what it made, and finishes the flight.
  void resize(job& j);
  // The outcome that the original `bytes` (null: each waiter reads them) answer for `k`, which
  // is remembered; `err` (when set) says why it was not resized, logged once per image version.
  formOutcome asIs(const formKey& k, std::shared_ptr<const std::string> bytes, const Error& err);

  const Limits limits_;
  const std::shared_ptr<PixelBudget> budget_;
  Flights<formOutcome> flights_;
  RecentForms recent_;
  KeySet originals_;  // forms answered with their original
  KeySet logged_;     // image versions whose failure to resize was logged
};

}  // namespace morgenfeld::images
