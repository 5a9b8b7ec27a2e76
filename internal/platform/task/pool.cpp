#include "internal/platform/task/pool.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include "internal/platform/task/task.h"

namespace morgenfeld::platform::task {

namespace asio = boost::asio;

namespace {

errors::Error RunJob(const std::function<void()>& job) {
  try {
    job();
    return {};
  } catch (const std::exception& e) {
    return errors::New(std::string("pool: job failed: ") + e.what());
  } catch (...) {
    return errors::New("pool: job failed: unknown exception");
  }
}

}  // namespace

// One job handed over, and its waiter, who is woken exactly once: by the job's end, the
// deadline or the pool's end, whichever comes first.
struct Pool::Ticket {
  enum class State { queued, running, abandoned };

  std::function<void()> job;
  std::weak_ptr<Shared> pool;
  std::mutex mu;
  State state = State::queued;  // guarded by mu
  bool woken = false;           // guarded by mu
  errors::Error outcome;        // guarded by mu
  Event* event = nullptr;       // a waiting task's; outside a task the thread waits on `cv`
  std::condition_variable cv;

  // Wakes the waiter with `err` unless it was woken already; with `mu` held.
  void Wake(errors::Error err) {
    if (woken) return;
    woken = true;
    outcome = std::move(err);
    if (event != nullptr) {
      event->Notify();
    } else {
      cv.notify_one();
    }
  }

  // Gives up with `err`, with `mu` held: a job still queued never starts, a running one goes on
  // and its end is ignored. Returns whether the job was still queued.
  bool AbandonLocked(errors::Error err) {
    if (woken) return false;
    const bool queued = state == State::queued;
    state = State::abandoned;
    Wake(std::move(err));
    return queued;
  }

  // AbandonLocked, then takes a queued job out of the queue so that it holds no place there.
  void Abandon(const std::shared_ptr<Ticket>& self, errors::Error err);
};

struct Pool::Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::shared_ptr<Ticket>> queue;  // guarded by mu
  bool closing = false;                       // guarded by mu
  std::size_t limit = 0;

  void Remove(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mu);
    auto it = std::find(queue.begin(), queue.end(), ticket);
    if (it != queue.end()) queue.erase(it);
  }

  // The next job to run, or null once the pool closes.
  std::shared_ptr<Ticket> Next() {
    std::unique_lock lock(mu);
    ready.wait(lock, [this] { return closing || !queue.empty(); });
    if (closing) return nullptr;
    std::shared_ptr<Ticket> ticket = std::move(queue.front());
    queue.pop_front();
    return ticket;
  }

  void Work() {
    while (std::shared_ptr<Ticket> ticket = Next()) {
      {
        std::lock_guard lock(ticket->mu);
        if (ticket->state == Ticket::State::abandoned) continue;
        ticket->state = Ticket::State::running;
      }
      errors::Error err = RunJob(ticket->job);
      // What the job holds goes here, on the pool's thread, whether or not anyone still waits.
      ticket->job = nullptr;
      std::lock_guard lock(ticket->mu);
      if (ticket->state != Ticket::State::abandoned) ticket->Wake(std::move(err));
    }
  }
};

void Pool::Ticket::Abandon(const std::shared_ptr<Ticket>& self, errors::Error err) {
  bool queued = false;
  {
    std::lock_guard lock(mu);
    queued = AbandonLocked(std::move(err));
  }
  if (!queued) return;
  if (std::shared_ptr<Shared> shared = pool.lock()) shared->Remove(self);
}

Pool::Pool(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->limit = options.queue;
  const unsigned count = std::max(1u, options.threads);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([shared = shared_] { shared->Work(); });
  }
}

Pool::~Pool() {
  std::deque<std::shared_ptr<Ticket>> waiting;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    waiting.swap(shared_->queue);
  }
  shared_->ready.notify_all();
  for (const auto& ticket : waiting) {
    std::lock_guard lock(ticket->mu);
    ticket->AbandonLocked(ErrPoolClosed);
  }
  for (std::thread& t : threads_) t.join();
}

std::size_t Pool::Waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queue.size();
}

errors::Error Pool::Run(std::function<void()> job, std::chrono::nanoseconds deadline) {
  // Held for the whole call: the pool itself may be going away while a caller gives up.
  const std::shared_ptr<Shared> shared = shared_;
  auto ticket = std::make_shared<Ticket>();
  ticket->job = std::move(job);
  ticket->pool = shared;
  std::optional<Event> event;
  if (InTask()) {
    event.emplace();
    ticket->event = &*event;
  }
  {
    std::lock_guard lock(shared->mu);
    if (shared->closing) return ErrPoolClosed;
    if (shared->queue.size() >= shared->limit) return ErrPoolFull;
    shared->queue.push_back(ticket);
  }
  shared->ready.notify_one();

  if (event) {
    // The timer runs on the task's own loop; its handler keeps the ticket alive and, once the
    // waiter has been woken, does nothing.
    asio::steady_timer timer(Loop::Current()->context(), deadline);
    timer.async_wait([ticket](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) ticket->Abandon(ticket, ErrDeadline);
    });
    event->Wait();
    timer.cancel();
    std::lock_guard lock(ticket->mu);
    return ticket->outcome;
  }
  std::unique_lock lock(ticket->mu);
  if (!ticket->cv.wait_for(lock, deadline, [&] { return ticket->woken; })) {
    if (ticket->AbandonLocked(ErrDeadline)) {
      lock.unlock();
      shared->Remove(ticket);
      lock.lock();
    }
  }
  return ticket->outcome;
}

}  // namespace morgenfeld::platform::task
