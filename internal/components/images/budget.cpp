/*
 * Counts the pixels that jobs hold and refuses more beyond a limit. Take adds a charge to used_
 * and returns a ticket that remembers it; shrinking, releasing, destroying or overwriting the
 * ticket returns pixels through Give. The mutex guards used_, not the tickets.
 */
#include "internal/components/images/budget.h"

#include <algorithm>
#include <utility>

namespace morgenfeld::images {

namespace {

int64_t Charge(int64_t pixels) { return std::max(pixels, PixelBudget::kLeastCharge); }

}  // namespace

PixelTicket::~PixelTicket() { Release(); }

PixelTicket::PixelTicket(PixelTicket&& other) noexcept
    : budget_(std::move(other.budget_)), charged_(std::exchange(other.charged_, 0)) {}

PixelTicket& PixelTicket::operator=(PixelTicket&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void PixelTicket::ShrinkTo(int64_t pixels) {
  if (!budget_) return;
  // A ticket of 5,000,000 shrunk to 200,000 keeps the least charge, 1,000,000, and returns
  // 4,000,000.
  const int64_t keep = std::min(Charge(pixels), charged_);
  budget_->Give(charged_ - keep);
  charged_ = keep;
}

void PixelTicket::Release() {
  if (!budget_) return;
  budget_->Give(charged_);
  charged_ = 0;
  budget_.reset();
}

PixelTicket PixelBudget::Take(int64_t pixels) {
  const int64_t charge = Charge(pixels);
  std::lock_guard lock(mu_);
  if (used_ > 0 && used_ + charge > limit_) return {};
  used_ += charge;
  // The ticket shares ownership, so the budget lives until its last ticket lets go.
  return PixelTicket(shared_from_this(), charge);
}

int64_t PixelBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void PixelBudget::Give(int64_t pixels) {
  std::lock_guard lock(mu_);
  used_ -= pixels;
}

}  // namespace morgenfeld::images
