/*
 * Sends one GET per target, each from its own thread, and collects the answers by index. A latch
 * holds the threads back until all have tried to connect, so the requests go out together. The
 * helpers count answers by status, read a process's memory and build image addresses.
 */
#include "tests/support/burst.h"

#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/components/images/images.h"

namespace morgenfeld::e2e {

namespace ts = testsupport;

std::vector<ts::HttpResponse> Burst(int port, const std::vector<std::string>& targets,
                                    const std::vector<std::string>& headers,
                                    std::chrono::milliseconds limit) {
  std::vector<ts::HttpResponse> answers(targets.size());
  std::latch connected(static_cast<std::ptrdiff_t>(targets.size()));
  std::vector<std::thread> clients;
  clients.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    clients.emplace_back([&, i] {
      std::unique_ptr<ts::HttpConnection> c;
      try {
        c = std::make_unique<ts::HttpConnection>(port);
      } catch (const std::runtime_error&) {
        c.reset();
      }
      // A thread whose connection failed arrives too; otherwise the latch would never reach zero
      // and the others would wait forever.
      connected.arrive_and_wait();
      if (c == nullptr) return;
      std::string request = "GET " + targets[i] +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n";
      for (const std::string& h : headers) request += h + "\r\n";
      // Each thread writes only its own element, so no lock is needed; a failed send leaves the
      // default answer.
      if (c->Send(request + "\r\n")) answers[i] = c->Read(false, limit);
    });
  }
  for (auto& t : clients) t.join();
  return answers;
}

std::map<int, int> Statuses(const std::vector<ts::HttpResponse>& answers) {
  std::map<int, int> counts;
  for (const auto& a : answers) ++counts[a.status];
  return counts;
}

int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:   2048 kB" gives 2048: stoll skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

std::string ImageAddress(const std::string& path) {
  return "/de/images/" + images::UIDFromPath(path).value();
}

}  // namespace morgenfeld::e2e
