#include "internal/components/images/forms.h"

#include <algorithm>
#include <utility>

#include "internal/platform/log/log.h"

namespace morgenfeld::images {

namespace errors = platform::errors;
namespace mlog = platform::log;

namespace {

// Enough for every image of a large site, each in a few forms; a set that is full starts again.
constexpr size_t kRememberedKeys = 4096;

int64_t PixelsOf(Size s) { return static_cast<int64_t>(s.width) * s.height; }

int64_t BudgetOf(const Limits& limits) {
  if (limits.pixelBudget > 0) return limits.pixelBudget;
  return 2 * kMaxPixels * static_cast<int64_t>(WorkerCount());
}

// The outcome for a request that the budget or its deadline turned away.
formOutcome Busy() { return {formOutcome::Kind::busy, nullptr, {}}; }

}  // namespace

formKey::formKey(std::string p, std::string ver, Variant v)
    : path(std::move(p)), version(std::move(ver)), variant(v), name(NameOf(v)) {
  image = path + '\n' + version;
  key = image + '\n' + name;
}

// A resize handed to a worker; it holds its share of the budget until it has run.
struct forms::job {
  formKey k;
  flight f;
  std::shared_ptr<const std::string> original;
  std::shared_ptr<const filesystem::DerivedStore> derived;
  PixelTicket ticket;
  int64_t pixels = 0;
};

forms::forms(Limits limits)
    : limits_(limits),
      budget_(std::make_shared<PixelBudget>(BudgetOf(limits))),
      recent_(limits.keptBytes),
      originals_(kRememberedKeys),
      logged_(kRememberedKeys) {}

formOutcome forms::Get(const formKey& k, const fileSystem& fs,
                       const std::shared_ptr<const filesystem::DerivedStore>& derived,
                       sizeMemo& sizes, Clock::time_point deadline) {
  if (auto kept = recent_.Get(k.key)) return {formOutcome::Kind::made, std::move(kept), {}};
  if (originals_.Has(k.key)) return {formOutcome::Kind::original, nullptr, {}};
  if (derived != nullptr) {
    if (auto kept = derived->ReadDerived(k.path, k.name, k.version)) {
      auto bytes = std::make_shared<const std::string>(std::move(*kept));
      recent_.Put(k.key, bytes);
      return {formOutcome::Kind::made, std::move(bytes), {}};
    }
  }
  auto [f, leader] = flights_.Join(k.key);
  if (leader) lead(k, f, fs, derived, sizes);
  return f->Wait(deadline).value_or(Busy());
}

void forms::lead(const formKey& k, const flight& f, const fileSystem& fs,
                 std::shared_ptr<const filesystem::DerivedStore> derived, sizeMemo& sizes) {
  // The flight must end whatever happens here, or every later request for the form would join
  // it and wait in vain: also when the task is unwound.
  struct unfinished {
    Flights<formOutcome>& flights;
    const formKey& k;
    const flight& f;
    bool handedOver = false;
    ~unfinished() {
      if (!handedOver) flights.Finish(k.key, f, Busy());
    }
  } guard{flights_, k, f};
  auto finish = [&](formOutcome o) {
    guard.handedOver = true;
    flights_.Finish(k.key, f, std::move(o));
  };

  // A size read before (for a page that shows the image, say) settles the charge before the
  // original is read; otherwise the charge is the most an image may decode to until its header
  // is read, since the bytes held meanwhile count too.
  sizeMemo::Entry size;
  const bool found = sizes.Find(k.path, k.version, size);
  const bool known = found && size.readable;
  // Cleaning an original decodes it only when it is re-encoded, and never beyond kMaxPixels.
  const bool clean = k.variant.width == 0;
  if (!clean && known && PixelsOf(size.size) > kMaxPixels) {
    return finish(asIs(k, nullptr, ErrTooLarge));
  }
  PixelTicket ticket =
      budget_->Take(known ? std::min(PixelsOf(size.size), kMaxPixels) : kMaxPixels);
  if (!ticket) return finish(Busy());

  auto [bytes, readErr] = fs.Read(k.path);
  if (readErr) {
    return finish(
        {formOutcome::Kind::failed, nullptr, errors::New("image file could not be fetched")});
  }
  auto original = std::make_shared<const std::string>(std::move(bytes));
  if (!found) {
    size = EntryOf(k.version, *original);
    sizes.Put(k.path, size);
  }
  const int64_t pixels = size.readable ? PixelsOf(size.size) : 0;
  if (!clean && pixels > kMaxPixels) return finish(asIs(k, original, ErrTooLarge));
  ticket.ShrinkTo(std::min(pixels, kMaxPixels));

  guard.handedOver = true;
  auto j = std::make_shared<job>(
      job{k, f, std::move(original), std::move(derived), std::move(ticket), pixels});
  RunOnWorker([self = shared_from_this(), j] { self->resize(*j); });
}

void forms::resize(job& j) {
  const Clock::time_point start = Clock::now();
  auto [resized, err] = Derive(*j.original, j.k.variant);
  j.ticket.Release();
  if (err && j.k.variant.width == 0) {
    // An original that cannot be cleaned is never sent as it is.
    if (logged_.Add(j.k.image)) {
      mlog::Warn("image withheld", {{"path", j.k.path}, {"version", j.k.version}, {"err", err}});
    }
    return flights_.Finish(j.k.key, j.f, {formOutcome::Kind::failed, nullptr, err});
  }
  if (err || resized.original) return flights_.Finish(j.k.key, j.f, asIs(j.k, j.original, err));
  mlog::Debug("image resized", {{"path", j.k.path},
                                {"variant", j.k.name},
                                {"pixels", j.pixels},
                                {"duration", Clock::now() - start}});
  auto made = std::make_shared<const std::string>(std::move(resized.bytes));
  recent_.Put(j.k.key, made);
  flights_.Finish(j.k.key, j.f, {formOutcome::Kind::made, made, {}});
  // After the answers: they need not wait for the cache.
  if (j.derived != nullptr) j.derived->WriteDerived(j.k.path, j.k.name, j.k.version, *made);
}

formOutcome forms::asIs(const formKey& k, std::shared_ptr<const std::string> bytes,
                        const Error& err) {
  if (err && logged_.Add(k.image)) {
    mlog::Warn("image served as it is", {{"path", k.path}, {"version", k.version}, {"err", err}});
  }
  originals_.Add(k.key);
  return {formOutcome::Kind::original, std::move(bytes), {}};
}

}  // namespace morgenfeld::images
