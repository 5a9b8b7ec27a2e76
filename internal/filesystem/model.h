// The content store interface, the file information record and the store's error shape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/codec/time.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/result.h"

namespace morgenfeld::filesystem {

using platform::codec::Time;
using platform::errors::Error;
using platform::errors::Result;

// Mode bit of a folder.
inline constexpr uint32_t ModeDir = 0x80000000u;

// File information as a store returns it.
class BasicFileInfo {
 public:
  virtual ~BasicFileInfo() = default;
  virtual bool IsDir() const = 0;
  virtual Time ModTime() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  // Underlying data of the implementation; nothing in the system reads it.
  virtual const void* Sys() const { return nullptr; }
};

// File information that also knows its content type and full store path. Callers test for it
// with dynamic_cast.
class FileInfo : public BasicFileInfo {
 public:
  // The MIME type the store reports; empty when none.
  virtual std::string ContentType() const = 0;
  // The full path from the store's root, beginning with "/"; accepted back by Read and Stat.
  virtual std::string Path() const = 0;
};

using InfoPtr = std::shared_ptr<const BasicFileInfo>;

// The read-only content store. Implementations accept calls from many threads and tasks at once.
class FS {
 public:
  virtual ~FS() = default;
  // The whole content of the file at `path`, or the store's error.
  virtual Result<std::string> Read(const std::string& path) const = 0;
  // The entries of the folder at `path`, without the folder itself, in the store's order, or the
  // store's error.
  virtual Result<std::vector<InfoPtr>> ReadDir(const std::string& path) const = 0;
  // The information of the file or folder at `path`. On the store's error the information is
  // empty; a store may return information beside an error of its own (see CachedClient, which
  // hands over a record it read but could not keep), hence a pair and not a Result.
  virtual std::pair<InfoPtr, Error> Stat(const std::string& path) const = 0;
};

// The system's immutable file information record.
class File final : public FileInfo {
 public:
  File() = default;
  File(std::string name, int64_t size, uint32_t mode, Time modTime, bool isDir,
       std::string contentType, std::string path);

  bool IsDir() const override { return isDir_; }
  Time ModTime() const override { return modTime_; }
  uint32_t Mode() const override { return mode_; }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  std::string ContentType() const override { return contentType_; }
  std::string Path() const override { return path_; }

  // The compact serializableFile JSON object; an error when modTime's year lies outside 0 to 9999.
  // Defined with the rest of the JSON forms (json.h).
  Result<std::string> MarshalJSON() const;
  // Reads a serializableFile JSON object into this record; on an error the record is unchanged.
  Error UnmarshalJSON(std::string_view data);

 private:
  std::string name_;
  int64_t size_ = 0;
  uint32_t mode_ = 0;
  Time modTime_;
  bool isDir_ = false;
  std::string contentType_;
  std::string path_;
};

// A copy of `file` as a File; content type and path stay empty when it offers no FileInfo.
File ParseToFile(const BasicFileInfo& file);

// A store operation that failed: "OP PATH: CAUSE".
class StoreError final : public platform::errors::Detail {
 public:
  StoreError(std::string op, std::string path, Error cause)
      : op(std::move(op)), path(std::move(path)), cause(std::move(cause)) {}
  std::string Message() const override { return op + " " + path + ": " + cause.Message(); }
  Error Cause() const override { return cause; }
  platform::errors::Code code() const override { return cause.code(); }

  std::string op;
  std::string path;
  Error cause;
};

// An HTTP status the store answered with; its text is the status in decimal.
class StatusCodeError final : public platform::errors::Detail {
 public:
  explicit StatusCodeError(int status) : StatusCodeError(status, status == 404) {}
  StatusCodeError(int status, bool missing) : status(status), missing(missing) {}
  std::string Message() const override { return std::to_string(status); }
  // kNotFound when the store took the answer for a missing file, else kInternal.
  platform::errors::Code code() const override {
    return missing ? platform::errors::Code::kNotFound : platform::errors::Code::kInternal;
  }

  int status;
  // The store took the answer for "no such file": a 404, or a refusal of the name asked for
  // (the request's fault), which no file of that name could have avoided.
  bool missing;
};

// A name the store refused without asking its server, since no file can have it; its text says
// why.
class InvalidNameError final : public platform::errors::Detail {
 public:
  explicit InvalidNameError(std::string reason) : reason(std::move(reason)) {}
  std::string Message() const override { return reason; }
  // No file has the name, so it is missing like any other.
  platform::errors::Code code() const override { return platform::errors::Code::kNotFound; }

  std::string reason;
};

// True for the not-found signal, the code kNotFound: a StatusCodeError the store took for a
// missing file (a 404 among them) or an InvalidNameError, as such or wrapped (in a StoreError,
// say).
using platform::errors::IsNotFound;

}  // namespace morgenfeld::filesystem
