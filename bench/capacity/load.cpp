// The load tool of bench/capacity/run: many HTTP/1.1 keep-alive connections to one server from a
// few threads, counting the answers by status and the failed connections by what failed, and
// reading the server's VmRSS, thread count and open files from /proc/PID on the way.
//
//   capacity_load hold --port P --conns N [--path /de/] [--pid PID] [--settle S]
//       opens N connections (a few hundred at a time), makes one request on each, leaves them
//       idle and reads the server's figures before and after.
//   capacity_load load --port P --conns N (--requests R | --seconds S) [--paths /a,/b,...]
//       [--per-conn K] [--pid PID] [--sample K]
//       sends requests over N connections until R are sent or S seconds have passed; paths are
//       taken in turn; a connection is replaced after K answers (0: never) or on any failure.
//       With --pid the server's figures are printed before and after, after every K answers
//       with --sample, and half-way with --seconds.
//   Both: [--host 127.0.0.1] [--threads 4] [--timeout S]   (S: the deadline of one connect or
//       request, 10 s by default)
//
// Answers are read in full: by Content-Length, chunked transfer coding, or up to the close.
// The tool prints its figures and exits 0; it fails (status 2) only on wrong arguments.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/capacity/response_reader.h"

namespace {

using capacity::ResponseReader;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode, host = "127.0.0.1", path = "/de/";
  std::vector<std::string> paths{"/robots.txt"};
  int port = 0, conns = 1, threads = 4, pid = 0;
  double seconds = 0, timeout = 10, settle = 2;
  long long requests = 0, perConn = 0, sample = 0;
};

// What /proc/PID says of the server's memory, threads and open files; rss is -1 when the process
// cannot be read.
struct Figures {
  long long rss = -1, peak = -1, threads = -1, files = 0;

  static Figures Of(int pid) {
    Figures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long long value = 0;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      if (!(fields >> key >> value)) continue;
      if (key == "VmRSS:") f.rss = value;
      if (key == "VmHWM:") f.peak = value;
      if (key == "Threads:") f.threads = value;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++f.files;
    }
    return f;
  }
  // "VmRSS 1234 kB (peak 2345 kB), 17 threads, 40 open files".
  std::string Text(int pid) const {
    if (rss < 0) return "process " + std::to_string(pid) + " not readable";
    return "VmRSS " + std::to_string(rss) + " kB (peak " + std::to_string(peak) + " kB), " +
           std::to_string(threads) + " threads, " + std::to_string(files) + " open files";
  }
};

// What the connections of one thread have seen; read after its thread has ended.
struct Tally {
  std::map<int, long long> statuses;
  std::map<std::string, std::map<int, long long>> byPath;  // load mode only
  std::map<std::string, long long> failures;               // "what: error text" -> count
  // The longest wait for an answer (for a connection's first one counted from the connect), and
  // the number of waits over a second.
  Clock::duration slowest{};
  long long overASecond = 0;

  void Waited(Clock::duration d) {
    slowest = std::max(slowest, d);
    if (d > std::chrono::seconds(1)) ++overASecond;
  }
  void Add(const Tally& other) {
    for (const auto& [k, v] : other.statuses) statuses[k] += v;
    for (const auto& [path, counts] : other.byPath) {
      for (const auto& [k, v] : counts) byPath[path][k] += v;
    }
    for (const auto& [k, v] : other.failures) failures[k] += v;
    slowest = std::max(slowest, other.slowest);
    overASecond += other.overASecond;
  }
};

// The state shared by every connection of a run.
struct Run {
  Options opt;
  tcp::endpoint server;
  Clock::time_point start = Clock::now(), deadline;
  std::atomic<long long> sent{0}, answered{0}, settled{0}, held{0};
  std::atomic<long long> firstAnswerUs{-1};
  std::mutex printing;

  // The number of the next request, or false when the run is over.
  bool Claim(long long& number) {
    if (opt.requests > 0) {
      number = sent.fetch_add(1);
      return number < opt.requests;
    }
    if (Clock::now() >= deadline) return false;
    number = sent.fetch_add(1);
    return true;
  }

  void Answered() {
    long long n = answered.fetch_add(1) + 1;
    if (n == 1) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      firstAnswerUs = us.count();
    }
    if (opt.sample > 0 && opt.pid > 0 && n % opt.sample == 0) {
      std::lock_guard lock(printing);
      std::printf("  after %9lld answers: %s\n", n, Figures::Of(opt.pid).Text(opt.pid).c_str());
      std::fflush(stdout);
    }
  }
};

// One client connection: connects, sends a request, reads its answer, and so on; on a failure
// it counts it, waits a little and connects anew.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, Run& run, Tally& tally, std::function<void()> opened)
      : socket_(io), timer_(io), run_(run), tally_(tally), opened_(std::move(opened)) {}

  void Start() {
    if (!holding()) return Next();
    path_ = run_.opt.path;
    Connect();
  }

 private:
  bool holding() const { return run_.opt.mode == "hold"; }

  // Load mode: the next request, on a new connection where there is none or the one there has
  // given its share of answers. A request whose connect fails counts as sent, so that a run
  // against a server that takes no connections ends too.
  void Next() {
    long long number = 0;
    if (!run_.Claim(number)) return Stop();
    path_ = run_.opt.paths[number % run_.opt.paths.size()];
    if (!connected_ || (run_.opt.perConn > 0 && answers_ >= run_.opt.perConn)) return Connect();
    Send();
  }

  void Connect() {
    error_code ignored;
    socket_.close(ignored);
    connected_ = false;
    reader_ = ResponseReader();
    answers_ = 0;
    began_ = Clock::now();
    Arm();
    socket_.async_connect(run_.server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Fail("connect", ec);
      self->connected_ = true;
      self->socket_.set_option(tcp::no_delay(true), ec);
      self->Send();
    });
  }

  void Send() {
    request_ = "GET " + path_ + " HTTP/1.1\r\nHost: " + run_.opt.host + ":" +
               std::to_string(run_.opt.port) + "\r\nUser-Agent: capacity_load\r\n\r\n";
    if (answers_ > 0) began_ = Clock::now();
    Arm();
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Fail("write", ec);
                        self->Read();
                      });
  }

  void Read() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](error_code ec, size_t n) { self->Got(ec, n); });
  }

  // The bytes of one read, or its end: reads on, or counts the answer or the failure.
  void Got(error_code ec, size_t n) {
    using Step = ResponseReader::Step;
    Step step = n > 0 ? reader_.Feed(buffer_, n) : Step::More;
    if (ec && step == Step::More) {
      if (ec != asio::error::eof) return Fail("read", ec);
      // Closed without a byte of an answer: say, a kept-alive connection the server had closed.
      if (reader_.Idle()) return Fail("closed before answering", {});
      step = reader_.End();
    }
    if (step == Step::Bad) return Fail("malformed response", {});
    if (step == Step::More) return Read();
    Answer();
  }

  void Answer() {
    Disarm();
    ++answers_;
    ++tally_.statuses[reader_.status()];
    if (!holding()) ++tally_.byPath[path_][reader_.status()];
    tally_.Waited(Clock::now() - began_);
    run_.Answered();
    if (holding()) {
      Opened();
      if (reader_.close()) return Fail("closed after answering", {});
      return Idle();
    }
    if (reader_.close()) connected_ = false;
    Next();
  }

  // A held connection waits for the server to close it, which it should not do.
  void Idle() {
    ++run_.held;
    socket_.async_read_some(
        asio::buffer(buffer_), [self = shared_from_this()](error_code ec, size_t) {
          if (ec == asio::error::operation_aborted) return;
          --self->run_.held;
          ++self->tally_.failures[ec ? "closed while idle: " + ec.message() : "data while idle"];
        });
  }

  void Fail(const std::string& what, error_code ec) {
    Disarm();
    std::string text = timedOut_ ? what + ": timed out" : ec ? what + ": " + ec.message() : what;
    timedOut_ = false;
    ++tally_.failures[text];
    error_code ignored;
    socket_.close(ignored);
    connected_ = false;
    if (holding()) return Opened();
    // A pause, so that a server that refuses every connection is not asked thousands of times
    // a second.
    timer_.expires_after(std::chrono::milliseconds(50));
    timer_.async_wait([self = shared_from_this()](error_code) { self->Next(); });
  }

  void Stop() {
    Disarm();
    error_code ignored;
    socket_.close(ignored);
  }

  // Hold mode: this connection is open and answered, or has failed; the next one may start.
  void Opened() {
    if (!opened_) return;
    ++run_.settled;
    std::exchange(opened_, nullptr)();
  }

  // The deadline of the step that starts: when it passes the socket is closed, so that the
  // step fails with "timed out".
  void Arm() {
    unsigned generation = ++generation_;
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(run_.opt.timeout)));
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->generation_) return;
      self->timedOut_ = true;
      error_code ignored;
      self->socket_.close(ignored);
    });
  }
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Run& run_;
  Tally& tally_;
  std::function<void()> opened_;  // hold mode: called by Opened(), then emptied
  ResponseReader reader_;
  std::string path_, request_;
  char buffer_[16 * 1024];
  Clock::time_point began_;  // of the connect, or of the request on a connection in use
  long long answers_ = 0;
  unsigned generation_ = 0;
  bool timedOut_ = false;
  bool connected_ = false;
};

// Hold mode opens this many connections at a time, so that the server's listen queue does not
// overflow (a dropped SYN costs the client a one-second retry).
constexpr int kOpeningAtOnce = 256;

// One thread's connections and its event loop. Load mode starts them all at once; hold mode
// opens at most `window` at a time, and each one that is opened starts the next.
struct Worker {
  asio::io_context io{1};
  // Never opened: it makes the loop take its epoll and event descriptors when the worker is
  // made, before any worker's connections may have used up this process's descriptors.
  tcp::socket unopened{io};
  Tally tally;
  int count = 0, started = 0;

  void Start(Run& run, int window) {
    const int first = run.opt.mode == "hold" ? std::min(count, window) : count;
    for (int i = 0; i < first; ++i) StartOne(run);
  }
  void StartOne(Run& run) {
    if (started == count) return;
    ++started;
    std::function<void()> next;
    if (run.opt.mode == "hold") next = [this, &run] { StartOne(run); };
    std::make_shared<Client>(io, run, tally, std::move(next))->Start();
  }
};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& opt) {
  using Set = std::function<void(const std::string&)>;
  auto integer = [](auto& field) {
    return Set([&field](const std::string& v) { field = std::atoll(v.c_str()); });
  };
  auto number = [](double& field) {
    return Set([&field](const std::string& v) { field = std::atof(v.c_str()); });
  };
  auto text = [](std::string& field) { return Set([&field](const std::string& v) { field = v; }); };
  const std::map<std::string, Set> options{
      {"--host", text(opt.host)},
      {"--port", integer(opt.port)},
      {"--conns", integer(opt.conns)},
      {"--threads", integer(opt.threads)},
      {"--pid", integer(opt.pid)},
      {"--path", text(opt.path)},
      {"--paths", [&opt](const std::string& v) { opt.paths = Split(v); }},
      {"--requests", integer(opt.requests)},
      {"--seconds", number(opt.seconds)},
      {"--per-conn", integer(opt.perConn)},
      {"--sample", integer(opt.sample)},
      {"--timeout", number(opt.timeout)},
      {"--settle", number(opt.settle)},
  };
  if (argc < 2) return false;
  opt.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    auto option = options.find(argv[i]);
    if (option == options.end()) return false;
    option->second(argv[i + 1]);
  }
  if (argc % 2 != 0) return false;
  bool load = opt.mode == "load" && (opt.requests > 0) != (opt.seconds > 0) && !opt.paths.empty();
  return (opt.mode == "hold" || load) && opt.port > 0 && opt.conns > 0 && opt.threads > 0 &&
         opt.timeout > 0;
}

// Every descriptor this process may have: the soft limit raised to the hard one.
long long RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long long>(limit.rlim_cur);
}

// " 200 x12 404 x3", or " none".
std::string Statuses(const std::map<int, long long>& counts) {
  std::string text;
  for (const auto& [status, n] : counts) {
    text += " " + std::to_string(status) + " x" + std::to_string(n);
  }
  return text.empty() ? " none" : text;
}

void PrintTally(const Tally& tally) {
  std::printf("  answers by status:%s\n", Statuses(tally.statuses).c_str());
  if (tally.byPath.size() > 1) {
    for (const auto& [path, counts] : tally.byPath) {
      std::printf("    %-48s%s\n", path.c_str(), Statuses(counts).c_str());
    }
  }
  if (!tally.statuses.empty()) {
    std::printf("  longest wait for an answer: %.1f ms; waits over 1 s: %lld\n",
                std::chrono::duration<double, std::milli>(tally.slowest).count(),
                tally.overASecond);
  }
  long long failed = 0;
  for (const auto& [what, n] : tally.failures) failed += n;
  std::printf("  connection errors: %lld\n", failed);
  for (const auto& [what, n] : tally.failures) std::printf("    %8lld  %s\n", n, what.c_str());
}

// Prints "  LABEL: VmRSS ..." of the server when the run knows its pid; returns the figures.
Figures PrintServer(const Run& run, const char* label) {
  Figures f = Figures::Of(run.opt.pid);
  if (run.opt.pid > 0) std::printf("  %s: %s\n", label, f.Text(run.opt.pid).c_str());
  std::fflush(stdout);
  return f;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Hold mode, once the connections are being opened: waits until each has its answer (or has
// failed), lets the server settle, prints its figures, and ends the workers' loops.
void Hold(Run& run, const Figures& before, std::vector<std::unique_ptr<Worker>>& workers) {
  while (run.settled < run.opt.conns) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("  opened %d connections with one request each in %.1f s\n", run.opt.conns,
              SecondsSince(run.start));
  std::this_thread::sleep_for(std::chrono::duration<double>(run.opt.settle));
  Figures holding = PrintServer(run, "server holding");
  const long long held = run.held;
  std::printf("  connections still open and idle: %lld\n", held);
  if (held > 0 && before.rss >= 0 && holding.rss >= 0) {
    std::printf("  VmRSS per held connection: %.1f kB\n",
                static_cast<double>(holding.rss - before.rss) / static_cast<double>(held));
  }
  for (auto& w : workers) w->io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!ParseOptions(argc, argv, run.opt)) {
    std::fprintf(stderr,
                 "usage: %s hold|load --port P --conns N [--requests R | --seconds S] ...\n"
                 "(the options are listed at the top of bench/capacity/load.cpp)\n",
                 argv[0]);
    return 2;
  }
  const Options& opt = run.opt;
  const long long files = RaiseFileLimit();
  if (files >= 0 && files < opt.conns + 16) {
    std::printf("  note: this client may open only %lld files for %d connections\n", files,
                opt.conns);
  }
  run.server = tcp::endpoint(asio::ip::make_address(opt.host), static_cast<uint16_t>(opt.port));
  const Figures before = PrintServer(run, "server before");

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opt.threads; ++t) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->count = opt.conns / opt.threads + (t < opt.conns % opt.threads ? 1 : 0);
  }
  run.start = Clock::now();
  run.deadline = run.start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.seconds));
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    w->Start(run, std::max(1, kOpeningAtOnce / opt.threads));
    threads.emplace_back([&w] { w->io.run(); });
  }
  if (opt.mode == "hold") Hold(run, before, workers);
  if (opt.mode == "load" && opt.seconds > 0 && opt.pid > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds / 2));
    PrintServer(run, "server half-way");
  }
  for (auto& t : threads) t.join();

  if (opt.mode == "load") {
    const long long sent =
        opt.requests > 0 ? std::min(run.sent.load(), opt.requests) : run.sent.load();
    std::printf("  %lld requests sent, %lld answered in %.1f s", sent, run.answered.load(),
                SecondsSince(run.start));
    if (run.firstAnswerUs >= 0) {
      std::printf("; first answer after %.1f ms", static_cast<double>(run.firstAnswerUs) / 1000);
    }
    std::printf("\n");
    PrintServer(run, "server after");
  }
  Tally all;
  for (auto& w : workers) all.Add(w->tally);
  PrintTally(all);
  return 0;
}
