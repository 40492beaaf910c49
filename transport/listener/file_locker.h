#pragma once

// An exclusive advisory lock on "<socket path>.lock", held by a Unix socket listener from before
// it binds until it closes, so that a second listener on the same path (in this process or
// another) waits for the first instead of taking its socket file away.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/errors/errors.h"

namespace quarl::transport {

class FileLocker {
 public:
  explicit FileLocker(std::string path) : path_(std::move(path)) {}
  ~FileLocker();  // releases a lock still held
  FileLocker(const FileLocker&) = delete;
  FileLocker& operator=(const FileLocker&) = delete;

  // Opens or creates the lock file (mode 0600, never through a symbolic link, an existing file
  // left as it is) and waits, on the blocking pool, until the lock is ours. An open failure is
  // returned as is; a lock failure as "failed to lock file: ...".
  boost::asio::awaitable<Error> Acquire();
  // Deletes, unlocks and closes the lock file; each failure is logged and the next step runs.
  void Release();

  const std::string& path() const noexcept { return path_; }
  bool Held() const noexcept { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace quarl::transport
