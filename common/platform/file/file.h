#pragma once

// Opening files for reading through a function that start-up code may replace (a sandboxed or
// packaged build reaches its files another way).

#include "common/errors/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quarl::file {

enum class Whence { kStart, kCurrent, kEnd };

// A reader that can seek and close. Blocking: call it from the blocking pool, not the I/O threads.
class ReadSeekCloser {
 public:
  virtual ~ReadSeekCloser() = default;
  // Reads up to out.size() bytes; at the end of the file, errors::Eof() (never 0 bytes as success
  // unless `out` is empty).
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // The new offset from the start of the file.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Closing twice is an error; the destructor closes a file left open.
  virtual Error Close() = 0;
};

using OpenFunc = std::function<Result<std::unique_ptr<ReadSeekCloser>>(const std::string& path)>;

// Opens `path` with the current function.
Result<std::unique_ptr<ReadSeekCloser>> OpenReadSeeker(const std::string& path);

// Replaces the function and returns the one before; an empty function puts the default back.
OpenFunc SetOpenReadSeeker(OpenFunc fn);

// The default: the path opened read-only. Errors read "open <path>: <reason>".
Result<std::unique_ptr<ReadSeekCloser>> OpenFile(const std::string& path);

}  // namespace quarl::file
