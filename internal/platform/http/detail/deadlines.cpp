/*
 * Keeps the set deadlines in lists sorted by time, one list per span, and one timer armed no later
 * than the earliest of them. Set links an entry and rearms only for an earlier time; a wake hands
 * passed entries to their owners, then rearms for what is left.
 */
#include "internal/platform/http/detail/deadlines.h"

#include <algorithm>

namespace morgenfeld::platform::http::detail {

void Deadlines::Set(Entry& e, std::chrono::milliseconds span, Clock::time_point from) {
  Unlink(e);
  List& list = ListFor(span);
  e.at = from + span;
  e.list = &list;
  // Searched from the tail, so equal times keep the order they were set in: a 20 added to 10, 20,
  // 30 goes before the 30.
  Entry* before = list.tail;
  while (before != nullptr && before->at > e.at) before = before->prev;
  e.prev = before;
  e.next = before != nullptr ? before->next : list.head;
  (e.next != nullptr ? e.next->prev : list.tail) = &e;
  (before != nullptr ? before->next : list.head) = &e;
  if (e.at < armed_) Wait(e.at);
}

void Deadlines::Clear(Entry& e) {
  Unlink(e);
  // While other entries remain the timer stays as it is; at worst it wakes early, finds nothing
  // due and is armed again.
  if (Earliest() == Clock::time_point::max() && armed_ != Clock::time_point::max()) {
    armed_ = Clock::time_point::max();
    timer_.cancel();
  }
}

void Deadlines::Unlink(Entry& e) {
  if (e.list == nullptr) return;
  (e.prev != nullptr ? e.prev->next : e.list->head) = e.next;
  (e.next != nullptr ? e.next->prev : e.list->tail) = e.prev;
  e.prev = e.next = nullptr;
  e.list = nullptr;
}

Deadlines::List& Deadlines::ListFor(std::chrono::milliseconds span) {
  for (List& l : lists_) {
    if (l.span == span) return l;
  }
  return lists_.emplace_back(List{span});
}

Deadlines::Clock::time_point Deadlines::Earliest() const {
  Clock::time_point at = Clock::time_point::max();
  for (const List& l : lists_) {
    if (l.head != nullptr) at = std::min(at, l.head->at);
  }
  return at;
}

void Deadlines::Wait(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    // Moving the expiry aborts the wait before it, which must not count as a wake.
    if (ec != boost::asio::error::operation_aborted) OnWake();
  });
}

void Deadlines::OnWake() {
  armed_ = Clock::time_point::max();
  for (bool fired = true; fired;) {
    fired = false;
    const Clock::time_point now = Clock::now();
    for (List& l : lists_) {
      if (l.head != nullptr && l.head->at <= now) {
        Entry& e = *l.head;
        // Unlinked before the call, so that the owner can set the same entry again from
        // OnDeadline.
        Unlink(e);
        e.owner->OnDeadline(e);
        fired = true;
      }
    }
  }
  const Clock::time_point next = Earliest();
  if (next < armed_) Wait(next);
}

}  // namespace morgenfeld::platform::http::detail
