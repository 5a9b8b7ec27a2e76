/*
 * Runs programs as child processes and gives tests the helpers they need around them: ports,
 * temporary folders, files and polling. A Process forks and execs in its constructor and from then
 * on is little more than a pid, which Wait gives up once the child is reaped; Stop, the destructor
 * and move assignment all build on that. WaitForPort rests on Eventually, which sets the pace of
 * its checks.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morgenfeld::testsupport {
namespace {

// The map keeps one value per name. Removals come before additions, so a name in both `unset` and
// `env` ends up set.
std::vector<std::string> BuildEnvironment(const Process::Options& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void Redirect(const std::string& path, int fd) {
  int out = open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // When the file cannot be opened, the child keeps the descriptor it inherited.
  if (out >= 0) {
    dup2(out, fd);
    close(out);
  }
}

}  // namespace

Process::Process(const Options& o) {
  if (o.argv.empty()) throw std::runtime_error("process: no program");
  std::vector<std::string> env = BuildEnvironment(o);
  // These arrays point into `o.argv` and `env`, which outlive the execve. They are built before
  // the fork because allocating in the child of a threaded program could block on a lock that
  // another thread held.
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("process: fork failed");
  if (pid == 0) {
    // A process group of its own, numbered like the child's pid, lets a caller signal the child's
    // own children too, with kill(-pid).
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    Redirect(o.stdoutPath, 1);
    Redirect(o.stderrPath, 2);
    // Past the fork an exception could not reach the caller, so a failed chdir shows as exit code
    // 126 and a failed execve as 127, both read through Wait.
    if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
}

Process::~Process() {
  if (running()) Stop(SIGKILL);
}

// With pid -1 the moved-from object counts as not running, so its destructor leaves the child
// alone.
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The old child is ended first, since its pid is lost with the next assignment.
    if (running()) Stop(SIGKILL);
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// The result is Wait's: 143 (128 + 15) for a child that SIGTERM ended, 137 when it took SIGKILL, 0
// when there was nothing to stop.
int Process::Stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return 0;
  kill(pid_, signal);
  int code = Wait(grace);
  if (code == -1) {
    kill(pid_, SIGKILL);
    code = Wait(std::chrono::milliseconds(5000));
  }
  return code;
}

// Polls every 10 ms without blocking in waitpid; a limit of 0 makes a single check. The exit code
// is handed out once, and later calls return 0.
int Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      // A reaped pid may be given to another process, so it must not be signalled again.
      pid_ = -1;
      if (r < 0) return 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  return Eventually(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
      },
      limit);
}

std::string TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the folder with mode 0700.
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

void RemoveTree(const std::string& path) {
  // With an error code remove_all reports failures there, which suits callers that are
  // destructors.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoi skips the blanks after the colon.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Checked before the clock, so even a limit of 0 tries the predicate once.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace morgenfeld::testsupport
