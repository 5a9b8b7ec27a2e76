// The pixel budget of the resizes: how much decoding the resizes that run and wait for a worker
// may add up to, so that a burst of requests for large images is refused early instead of piling
// up work that no answer would wait for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace morgenfeld::images {

class PixelBudget;

// Pixels taken from a budget, held until the ticket goes (or is shrunk). Used by one thread at a
// time; the budget it came from may be shared.
class PixelTicket {
 public:
  PixelTicket() = default;
  ~PixelTicket();
  PixelTicket(PixelTicket&& other) noexcept;
  PixelTicket& operator=(PixelTicket&& other) noexcept;
  PixelTicket(const PixelTicket&) = delete;
  PixelTicket& operator=(const PixelTicket&) = delete;

  // Whether the ticket holds pixels of a budget.
  explicit operator bool() const { return budget_ != nullptr; }
  // Gives back what the ticket holds beyond `pixels` (charged as PixelBudget::Take charges them),
  // once the real size of an image is known. Never takes more.
  void ShrinkTo(int64_t pixels);
  // Gives everything back now.
  void Release();

 private:
  friend class PixelBudget;
  PixelTicket(std::shared_ptr<PixelBudget> budget, int64_t charged)
      : budget_(std::move(budget)), charged_(charged) {}

  std::shared_ptr<PixelBudget> budget_;
  int64_t charged_ = 0;
};

// A budget of decoded pixels shared by every caller. Safe from many threads.
class PixelBudget : public std::enable_shared_from_this<PixelBudget> {
 public:
  // Every job is charged at least this many pixels: each one holds its original's bytes and
  // pays for setting up a decoder, so a flood of tiny images is bounded too.
  static constexpr int64_t kLeastCharge = 1'000'000;

  // A budget of `pixels`. Made with std::make_shared (tickets refer back to it).
  explicit PixelBudget(int64_t pixels) : limit_(pixels) {}

  // A ticket for `pixels` (at least kLeastCharge) when they fit beside what is taken now, or when
  // nothing is taken at all (so that an image larger than the whole budget is still made, alone);
  // an empty ticket otherwise.
  PixelTicket Take(int64_t pixels);
  // The pixels taken now.
  int64_t InUse() const;

 private:
  friend class PixelTicket;
  void Give(int64_t pixels);

  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
};

}  // namespace morgenfeld::images
