#pragma once

// Opening files for reading through a function that start-up code may replace (a sandboxed or
// packaged build reaches its files another way).

#include "common/errors/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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
//
// Only a regular file is opened, or an anonymous pipe that the process already holds, reached
// through /dev/fd/N or /proc/self/fd/N (what a shell's process substitution passes); such a pipe
// does not seek. A directory ("open <path>: Is a directory"), a named pipe, a device or a socket
// ("open <path>: not a regular file (a named pipe)") is refused with an error of kind `Refused`,
// and neither a device is opened nor the open waits for a pipe's writer: a path can name
// anything, and a blocked open would hold off everything else.
Result<std::unique_ptr<ReadSeekCloser>> OpenFile(const std::string& path);

// The kind of the errors of files that are refused before they are read: not a regular file, or
// larger than the reader's limit.
extern const errors::Kind Refused;

// The whole content of the file at `path`, opened with OpenReadSeeker, when it has at most
// `max_size` bytes. A file that tells its size (one that seeks) and is larger is refused before
// a byte is read ("read <path>: larger than <max_size> bytes", of kind `Refused`); one that does
// not is read until it gives more. Blocks until a pipe's writer closes it.
Result<std::string> ReadFile(const std::string& path, size_t max_size);

// The refusal of a file larger than `max_size` bytes, as ReadFile words it.
Error TooLarge(const std::string& path, size_t max_size);

// A path as error texts quote it: paths come from configurations, so at most 256 bytes of it,
// escaped like any other input (strings::Excerpt).
std::string QuotePath(std::string_view path);

}  // namespace quarl::file
