/*
 * Runs a redis-server as a child process and drives it with redis-cli, one short-lived process per
 * command. The constructor writes the port and password into a config file in a new temp folder,
 * and Start launches the server from that file, so a Stop followed by a Start keeps both. The
 * config turns persistence off, so keys do not survive a restart. Pause, Resume and Stop share
 * paused_, which records whether a SIGCONT is still owed.
 */
#include "tests/support/redis_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace morgenfeld::testsupport {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kCliLimit = std::chrono::seconds(20);

}  // namespace

// Puts a backslash before each double quote and backslash, so a"b\c becomes "a\"b\\c"; other bytes
// pass through unchanged.
std::string QuoteRedisConfig(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string RunRedisCli(int port, const std::string& password,
                        const std::vector<std::string>& words, const std::string& dir) {
  Process::Options o;
  o.argv = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  if (password.empty()) {
    // Without a password the variable is removed, so that one set in the test's own environment
    // does not make redis-cli authenticate.
    o.unset.push_back("REDISCLI_AUTH");
  } else {
    o.env["REDISCLI_AUTH"] = password;
  }
  // Each call gets its own output file, so tests may call it from several threads.
  static std::atomic<int> calls{0};
  std::string out = dir + "/cli-" + std::to_string(calls.fetch_add(1)) + ".out";
  o.stdoutPath = out;
  Process cli(o);
  // A result of -1 means redis-cli was still running at the limit. Other exit statuses are not
  // examined, so callers judge by the text alone.
  if (cli.Wait(kCliLimit) == -1) {
    cli.Stop();
    throw std::runtime_error("redis-cli did not finish");
  }
  std::string text = ReadFile(out);
  std::remove(out.c_str());
  // Drops one line feed only, the one redis-cli adds, so a value that itself ends in a line feed
  // keeps its own.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

RedisServer::RedisServer(std::string password) : port_(FreePort()), password_(std::move(password)) {
  dir_ = TempDir("morgenfeld-redis");
  // The password goes into the config file so that it never shows on a command line.
  std::string conf = "port " + std::to_string(port_) +
                     "\n"
                     "bind 127.0.0.1\n"
                     "save \"\"\n"
                     "appendonly no\n"
                     "dir " +
                     dir_ +
                     "\n"
                     "daemonize no\n"
                     "logfile \"\"\n";
  if (!password_.empty()) conf += "requirepass " + QuoteRedisConfig(password_) + "\n";
  WriteFile(dir_ + "/redis.conf", conf);
  chmod((dir_ + "/redis.conf").c_str(), 0600);
  try {
    Start();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the folder has to be removed
    // here.
    RemoveTree(dir_);
    throw;
  }
}

RedisServer::~RedisServer() {
  Stop();
  RemoveTree(dir_);
}

std::string RedisServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::Stop() {
  // A process halted by SIGSTOP cannot handle a termination signal until it is continued, so the
  // thaw comes first.
  Resume();
  process_.Stop();
}

void RedisServer::Pause() {
  if (!process_.running() || paused_) return;
  kill(process_.pid(), SIGSTOP);
  paused_ = true;
}

void RedisServer::Resume() {
  if (!paused_) return;
  kill(process_.pid(), SIGCONT);
  paused_ = false;
}

void RedisServer::Start() {
  if (process_.running()) return;
  Process::Options o;
  o.argv = {"/usr/bin/redis-server", dir_ + "/redis.conf"};
  o.stdoutPath = dir_ + "/redis.log";
  o.stderrPath = dir_ + "/redis.err";
  o.workDir = dir_;
  process_ = Process(o);
  if (!WaitForPort(port_, kStartLimit)) {
    process_.Stop();
    throw std::runtime_error("redis-server did not come up on port " + std::to_string(port_) +
                             ": " + ReadFile(dir_ + "/redis.err"));
  }
}

std::string RedisServer::Cli(const std::vector<std::string>& words) const {
  return RunRedisCli(port_, password_, words, dir_);
}

}  // namespace morgenfeld::testsupport
