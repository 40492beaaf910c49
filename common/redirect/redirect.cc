#include "common/redirect/redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarl::redirect {

namespace {

std::mutex mu;
int saved_stderr = -1;  // a duplicate of the standard error in place before the redirect
int redirect_fd = -1;   // the opened redirect file

Error SysError(const char* op, const std::string& path, int e) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

}  // namespace

Error RedirectStderr(const std::string& path) {
  std::lock_guard lock(mu);
  // A second redirect keeps the original standard error as the one to put back.
  bool saved_here = false;
  if (saved_stderr < 0) {
    saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_here = saved_stderr >= 0;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    if (saved_here) {
      ::close(saved_stderr);
      saved_stderr = -1;
    }
    return SysError("open", path, e);
  }
  if (::dup3(fd, STDERR_FILENO, 0) < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    if (saved_here) {
      ::close(saved_stderr);
      saved_stderr = -1;
    }
    return SysError("dup3", path, e);
  }
  if (redirect_fd >= 0) ::close(redirect_fd);
  redirect_fd = fd;
  return {};
}

void CloseStderr() {
  std::lock_guard lock(mu);
  if (redirect_fd >= 0) {
    ::close(redirect_fd);
    redirect_fd = -1;
  }
  if (saved_stderr >= 0) {
    ::dup3(saved_stderr, STDERR_FILENO, 0);
    ::close(saved_stderr);
    saved_stderr = -1;
  }
}

}  // namespace quarl::redirect
