// The JSON forms the cache keeps store answers in: a file's information (File::MarshalJSON), a
// folder's listing and a file's body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/filesystem/model.h"

namespace morgenfeld::filesystem {

// A JSON array of serializableFile objects, in order; an error when one record cannot be written.
Result<std::string> MarshalFiles(const std::vector<File>& files);
// Reads a JSON array of serializableFile objects.
Result<std::vector<File>> UnmarshalFiles(std::string_view data);

// The JSON form of a cached file body.
struct readFile {
  Time Age;
  std::string Content;

  // Compact {"age":...,"content":base64}; an error when Age cannot be written.
  Result<std::string> MarshalJSON() const;
  // Reads the JSON form; an absent or null content is empty. On an error the value is unchanged.
  Error UnmarshalJSON(std::string_view data);
};

}  // namespace morgenfeld::filesystem
