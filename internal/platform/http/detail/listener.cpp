#include "internal/platform/http/detail/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long the accept loop pauses after running out of descriptors or memory: the first pause,
// and the longest one it doubles up to while the failures go on. A failure is logged once in the
// longest pause at most, so that a server at its open-file limit does not flood its log.
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptRetry = std::chrono::milliseconds(1000);

// The system error text in lower case, as it reads inside a longer message ("address already
// in use").
std::string SysText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

// Splits ":PORT" or "HOST:PORT" and checks the port: an optional sign and digits in 0..65535;
// other text would be a service name, which is not looked up.
errors::Result<ListenAddress> ParseAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::New(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string_view port = addr.substr(colon + 1);
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!port.empty() &&
      (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)) {
    return errors::New(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
  }
  long long value = 0;
  for (char c : digits) {
    value = std::min<long long>(value * 10 + (c - '0'), 1LL << 32);
  }
  if (negative) value = -value;
  if (value < 0 || value > 65535) {
    return errors::New(fmt::format("listen tcp: address {}: invalid port", port));
  }
  return ListenAddress{host, static_cast<int>(value)};
}

// Opens, binds and listens on one endpoint; the failing step and its error otherwise.
std::pair<std::string_view, error_code> Open(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return {"socket", ec};
  if (at.address().is_v6() && at.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(at, ec);
  if (ec) return {"bind", ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {};
}

errors::Error Bind(tcp::acceptor& acceptor, const std::string& addr, const ListenAddress& where) {
  const auto port = static_cast<uint16_t>(where.port);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!where.host.empty()) {
    error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
    if (ec || results.empty()) {
      return errors::New(fmt::format("listen tcp: lookup {}: no such host", where.host));
    }
    endpoint = results.begin()->endpoint();
  }
  auto [step, ec] = Open(acceptor, endpoint);
  const bool noIPv6 = ec == asio::error::address_family_not_supported ||
                      ec == boost::system::errc::address_not_available;
  if (noIPv6 && where.host.empty()) {
    // IPv6 is missing or switched off on this machine: all IPv4 addresses instead.
    error_code ignored;
    acceptor.close(ignored);
    std::tie(step, ec) = Open(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  }
  if (ec) return errors::New(fmt::format("listen tcp {}: {}: {}", addr, step, SysText(ec)));
  return {};
}

// Failures of one accept that pass: the next connection may well be accepted.
bool Passing(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted;
}

}  // namespace

Listener::Listener(std::vector<task::Loop*> loops, const Config& config)
    : loops_(std::move(loops)),
      config_(config),
      acceptor_(loops_.front()->context()),
      grace_(loops_.front()->context()) {}

errors::Error Listener::Listen(const std::string& addr) {
  addr_ = addr;
  auto [where, err] = ParseAddress(addr);
  if (err) return err;
  return Bind(acceptor_, addr, where);
}

void Listener::Start() { Accept(); }

void Listener::Accept() {
  task::Loop& target = *loops_[next_++ % loops_.size()];
  acceptor_.async_accept(target.context(), [this, &target](error_code ec, tcp::socket socket) {
    // Also a connection accepted just before the shutdown: it is dropped with the listener.
    if (stopping_) return;
    if (ec && Passing(ec)) return RetryAccept(ec);
    if (ec) {
      error_ = errors::New(fmt::format("accept tcp {}: {}", addr_, ec.message()));
      Shutdown();
      return;
    }
    retryPause_ = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ServeConnection(target, config_, std::move(socket));
    Accept();
  });
}

void Listener::RetryAccept(const error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (lastAcceptError_ == std::chrono::steady_clock::time_point{} ||
      now - lastAcceptError_ >= kLongestAcceptRetry) {
    platform::log::Error("http: Accept error", {{"err", ec.message()}});
    lastAcceptError_ = now;
  }
  retryPause_ = std::min(kLongestAcceptRetry, std::max(kFirstAcceptRetry, 2 * retryPause_));
  auto retry = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), retryPause_);
  retry->async_wait([this, retry](error_code) { Accept(); });
}

void Listener::StopAccepting() {
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::Shutdown() {
  asio::post(acceptor_.get_executor(), [this] {
    if (closed_) return;
    closed_ = true;
    StopAccepting();
    grace_.cancel();
    EndLoops(false);
  });
}

void Listener::Drain(std::chrono::milliseconds grace) {
  asio::post(acceptor_.get_executor(), [this, grace] {
    if (stopping_) return;
    // The drain is queued on every loop before the port refuses, so that a request completed
    // after a client saw the refusal is answered as one of a draining connection.
    EndLoops(true);
    StopAccepting();
    grace_.expires_after(grace);
    grace_.async_wait([this](error_code ec) {
      if (!ec) Shutdown();
    });
  });
}

void Listener::EndLoops(bool drain) {
  // A shutdown that cuts a drain short waits for the same loops.
  const bool first = !ending_;
  ending_ = true;
  if (first) serving_ = loops_.size();
  for (task::Loop* loop : loops_) {
    std::function<void()> done;
    if (first) {
      done = [this] {
        // The loops may hold more than the server's work, which would keep them running.
        if (--serving_ > 0) return;
        for (task::Loop* l : loops_) l->Stop();
      };
    }
    if (drain) {
      DrainConnections(*loop, std::move(done));
    } else {
      CloseConnections(*loop, std::move(done));
    }
  }
}

}  // namespace morgenfeld::platform::http::detail
