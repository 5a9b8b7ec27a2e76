/*
 * Passes Read, ReadDir and Stat through to an inner store, then records the error of the result in
 * a shared StoreStats and returns the result unchanged. Record sorts the error into the counters
 * and hands the outcome to check, as Connected does for the connection check. check overwrites the
 * one last outcome under mu_, and LastCheck copies it out under the same lock.
 */
#include "internal/filesystem/counting.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morgenfeld::filesystem {

StoreStats::Check StoreStats::LastCheck() const {
  std::lock_guard lock(mu_);
  return last_;
}

void StoreStats::Record(Op op, const Error& err) {
  // A name the store refused unasked was never sent, so it says nothing about the server.
  if (platform::errors::As<InvalidNameError>(err) != nullptr) return;
  calls_[index(op)].Add();
  // A call adds to calls_ and to at most one of the other two: 10 calls with 2 missing files and 1
  // other error leave 10, 2 and 1, so 7 succeeded.
  const bool notFound = err && IsNotFound(err);
  if (notFound) notFound_[index(op)].Add();
  if (err && !notFound) failures_[index(op)].Add();
  // A missing file passes as ok, so it also clears the error text of an earlier failure.
  check(!err || notFound, err);
}

void StoreStats::Connected(const Error& err) { check(!err, err); }

void StoreStats::check(bool ok, const Error& err) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  last_.ok = ok;
  if (ok) {
    last_.error.clear();
  } else {
    last_.error = err.Message();
  }
  last_.when = now;
}

namespace {

using Op = StoreStats::Op;

class countedStore final : public FS {
 public:
  countedStore(std::shared_ptr<const FS> inner, std::shared_ptr<StoreStats> stats)
      : inner_(std::move(inner)), stats_(std::move(stats)) {}

  Result<std::string> Read(const std::string& path) const override {
    Result<std::string> result = inner_->Read(path);
    stats_->Record(Op::Read, result.error());
    return result;
  }
  Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const override {
    Result<std::vector<InfoPtr>> result = inner_->ReadDir(path);
    stats_->Record(Op::ReadDir, result.error());
    return result;
  }
  std::pair<InfoPtr, Error> Stat(const std::string& path) const override {
    std::pair<InfoPtr, Error> result = inner_->Stat(path);
    stats_->Record(Op::Stat, result.second);
    return result;
  }

 private:
  std::shared_ptr<const FS> inner_;
  std::shared_ptr<StoreStats> stats_;
};

}  // namespace

std::shared_ptr<FS> NewCountingStore(std::shared_ptr<const FS> inner,
                                     std::shared_ptr<StoreStats> stats) {
  return std::make_shared<countedStore>(std::move(inner), std::move(stats));
}

}  // namespace morgenfeld::filesystem
