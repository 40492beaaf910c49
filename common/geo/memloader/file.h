#pragma once

// How geo loaders open files: a replaceable opening function (set at start-up; by default it
// opens the path read-only) giving a reader that can also seek, and whole-file reading on top
// of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/errors/errors.h"

namespace quarl::memloader {

class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to buf.size() bytes; 0 means the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Moves by `offset` from the current position.
  virtual Error SeekRelative(int64_t offset) = 0;
};

using Opener = std::function<Result<std::unique_ptr<ReadSeeker>>(const std::string& path)>;

// The default opening function: the path opened read-only.
Result<std::unique_ptr<ReadSeeker>> OpenFileReadOnly(const std::string& path);

// Replaces the opening function; an empty function restores the default.
void SetOpenReadSeeker(Opener opener);
// Opens `path` through the current opening function. The file is closed when the reader goes.
Result<std::unique_ptr<ReadSeeker>> OpenReadSeeker(const std::string& path);

// Reads a whole file through the opening function.
Result<std::string> ReadFile(const std::string& path);

}  // namespace quarl::memloader
