// One libcurl multi handle driven by the readiness of its sockets on one event loop, so that a
// transfer waits without holding a thread: the calling task is suspended until curl reports the
// transfer done, and the loop runs other tasks meanwhile. A Multi belongs to one loop; every
// call is made on that loop's thread, and a Multi lives until its loop is destroyed.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

namespace morgenfeld::platform::webdav {

class Multi {
 public:
  // An easy handle lent by a Multi; it goes back to the Multi's spares when the lease ends.
  class Lease {
   public:
    Lease(Multi& multi, CURL* easy) : multi_(multi), easy_(easy) {}
    ~Lease() {
      if (easy_ != nullptr) multi_.Give(easy_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Null when curl could not make a handle.
    CURL* get() const { return easy_; }

   private:
    Multi& multi_;
    CURL* easy_;
  };

  explicit Multi(boost::asio::io_context& ioc);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // A handle with curl's default options, a spare one when there is one: its connections stay in
  // this Multi's cache, so the next transfer to the same server reuses them.
  Lease Take();

  // Runs the transfer configured on `easy` and suspends the calling task until it ends; returns
  // curl's result for it. From a task on this Multi's loop. The options that decide how sockets
  // are closed are set here and must not be set by the caller.
  CURLcode Perform(CURL* easy);

 private:
  struct Watch;
  struct Transfer;

  void Give(CURL* easy);

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
  static int OnTimer(CURLM* multi, long ms, void* self);
  static int OnClose(void* self, curl_socket_t fd);

  void Observe(curl_socket_t fd, int what);
  void Forget(curl_socket_t fd);
  void Arm(const std::shared_ptr<Watch>& watch);
  void AwaitReady(const std::shared_ptr<Watch>& watch, bool read);
  void Act(curl_socket_t fd, int events);
  void Finish();

  boost::asio::io_context& ioc_;
  boost::asio::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<CURL*> spare_;
};

}  // namespace morgenfeld::platform::webdav
