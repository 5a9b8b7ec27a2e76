#include <memory>
#include <mutex>
#include <optional>

#include "internal/components/page/frontmatter.h"
#include "internal/components/page/page.h"

namespace morgenfeld::page {

namespace {

namespace codec = platform::codec;

// The earliest change noted under one context; the pages of one request may be read by tasks
// of several threads.
struct Schedule {
  std::mutex mu;
  std::optional<codec::Time> next;
};

enum class scheduleKey : int {};

}  // namespace

platform::context::Context WithSchedule(const platform::context::Context& ctx) {
  return ctx.WithValue(scheduleKey{}, std::make_shared<Schedule>());
}

std::optional<codec::Time> ScheduleOf(const platform::context::Context& ctx) {
  const auto* schedule = ctx.Value<std::shared_ptr<Schedule>>(scheduleKey{});
  if (schedule == nullptr) return std::nullopt;
  std::lock_guard lock((*schedule)->mu);
  return (*schedule)->next;
}

void NoteSchedule(const platform::context::Context& ctx, const std::optional<codec::Time>& next) {
  if (!next) return;
  const auto* schedule = ctx.Value<std::shared_ptr<Schedule>>(scheduleKey{});
  if (schedule == nullptr) return;
  std::lock_guard lock((*schedule)->mu);
  if (!(*schedule)->next || (*schedule)->next->After(*next)) (*schedule)->next = next;
}

}  // namespace morgenfeld::page
