#include "transport/listener/file_locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/log/log.h"
#include "common/task/task.h"
#include "transport/sockopt.h"

namespace quarl::transport {

namespace {

struct LockOutcome {
  int fd = -1;
  Error err;
};

LockOutcome OpenAndLock(const std::string& path) {
  while (true) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return {-1, errors::Wrap("open {}: {}", path, SysError(errno))};
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Error err = SysError(errno);
      ::close(fd);
      return {-1, errors::Wrap("failed to lock file: {}", err)};
    }
    // The holder we waited for deletes the file when it lets go; a lock on that deleted file
    // guards nothing, since the next listener creates and locks a new one. Start again on the
    // file that the path names now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return {fd, Error()};
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

}  // namespace

FileLocker::~FileLocker() {
  if (fd_ >= 0) Release();
}

boost::asio::awaitable<Error> FileLocker::Acquire() {
  auto lock = [path = path_] { return OpenAndLock(path); };
  LockOutcome out = co_await task::RunBlocking(lock);
  if (out.err) co_return out.err;
  fd_ = out.fd;
  co_return Error();
}

void FileLocker::Release() {
  if (fd_ < 0) return;
  // Deleted while still locked: a listener that was waiting for the lock then finds the path gone
  // (or naming a newer file) and starts again, instead of holding a lock on a file nobody sees.
  if (::unlink(path_.c_str()) != 0) {
    log::Error("failed to remove file", log::F("path", path_), log::Err(SysError(errno)));
  }
  if (::flock(fd_, LOCK_UN) != 0) {
    log::Error("failed to unlock file", log::F("path", path_), log::Err(SysError(errno)));
  }
  if (::close(fd_) != 0) {
    log::Error("failed to close file", log::F("path", path_), log::Err(SysError(errno)));
  }
  fd_ = -1;
}

}  // namespace quarl::transport
