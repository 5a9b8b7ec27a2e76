#include "internal/platform/webdav/multi.h"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>

#include "internal/platform/task/task.h"

namespace morgenfeld::platform::webdav {

namespace asio = boost::asio;

namespace {

// Handles kept for the next transfers of a loop; a burst of calls leaves no more than this many.
constexpr size_t kSpareHandles = 16;

}  // namespace

// A socket curl asked to be told about. The descriptor is only lent to the reactor: it is
// released, never closed, when curl is done with the socket, because curl closes it itself.
struct Multi::Watch {
  Watch(asio::io_context& ioc, curl_socket_t socket) : descriptor(ioc), fd(socket) {
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    // A socket the reactor refuses is not watched; its transfer then ends at its deadline.
    broken = static_cast<bool>(ec);
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;  // a wait for readability is pending
  bool writing = false;
  bool broken = false;
  bool gone = false;  // curl no longer asks about this socket
};

// One running transfer, on the stack of the task that waits for it.
struct Multi::Transfer {
  task::Event done;
  CURLcode result = CURLE_OK;
  bool finished = false;
};

Multi::Multi(asio::io_context& ioc) : ioc_(ioc), timer_(ioc), multi_(curl_multi_init()) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Closing the cached connections calls back into this object, so it goes first.
  curl_multi_cleanup(multi_);
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
  for (auto& [fd, watch] : watches_) watch->descriptor.release();
}

Multi::Lease Multi::Take() {
  if (spare_.empty()) return Lease(*this, curl_easy_init());
  CURL* easy = spare_.back();
  spare_.pop_back();
  return Lease(*this, easy);
}

void Multi::Give(CURL* easy) {
  if (spare_.size() >= kSpareHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  spare_.push_back(easy);
}

CURLcode Multi::Perform(CURL* easy) {
  Transfer transfer;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::OnClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // A task unwound while it waits (its loop destroyed under it) takes its handle out on the way,
  // so that curl never reports into a frame that is gone.
  struct Leave {
    CURLM* multi;
    CURL* easy;
    const Transfer& transfer;
    ~Leave() {
      if (!transfer.finished) curl_multi_remove_handle(multi, easy);
    }
  } leave{multi_, easy, transfer};
  transfer.done.Wait();
  return transfer.result;
}

int Multi::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* multi = static_cast<Multi*>(self);
  if (what == CURL_POLL_REMOVE) {
    multi->Forget(fd);
  } else {
    multi->Observe(fd, what);
  }
  return 0;
}

int Multi::OnTimer(CURLM*, long ms, void* self) {
  auto* multi = static_cast<Multi*>(self);
  if (ms < 0) {
    multi->timer_.cancel();
    return 0;
  }
  // curl may not be called back into from here, so even a time-out of 0 goes through the loop.
  multi->timer_.expires_after(std::chrono::milliseconds(ms));
  multi->timer_.async_wait([multi](const boost::system::error_code& ec) {
    if (!ec) multi->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// curl closes its sockets through here, so the reactor lets go of a descriptor before its number
// can be handed out again; a watch left behind would otherwise shadow a new socket.
int Multi::OnClose(void* self, curl_socket_t fd) {
  static_cast<Multi*>(self)->Forget(fd);
  return ::close(fd);
}

void Multi::Observe(curl_socket_t fd, int what) {
  std::shared_ptr<Watch>& watch = watches_[fd];
  if (!watch) watch = std::make_shared<Watch>(ioc_, fd);
  watch->wanted = what;
  Arm(watch);
}

void Multi::Forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->gone = true;
  // Pending waits complete as aborted; they hold the watch until then.
  it->second->descriptor.release();
  watches_.erase(it);
}

void Multi::Arm(const std::shared_ptr<Watch>& watch) {
  if (watch->broken) return;
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) AwaitReady(watch, true);
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) AwaitReady(watch, false);
}

void Multi::AwaitReady(const std::shared_ptr<Watch>& watch, bool read) {
  (read ? watch->reading : watch->writing) = true;
  const auto type =
      read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  watch->descriptor.async_wait(type, [this, watch, read](const boost::system::error_code& ec) {
    (read ? watch->reading : watch->writing) = false;
    const int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (ec == asio::error::operation_aborted || watch->gone || (watch->wanted & direction) == 0) {
      return;
    }
    const int events = ec ? CURL_CSELECT_ERR : read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    Act(watch->fd, events);
    if (!watch->gone) Arm(watch);
  });
}

void Multi::Act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  Finish();
}

void Multi::Finish() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // the message is gone once the handle is removed
    char* data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    curl_multi_remove_handle(multi_, easy);
    auto* transfer = reinterpret_cast<Transfer*>(data);
    transfer->result = result;
    transfer->finished = true;
    transfer->done.Notify();
  }
}

}  // namespace morgenfeld::platform::webdav
