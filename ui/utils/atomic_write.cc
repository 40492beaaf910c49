#include "ui/utils/atomic_write.h"

#include "common/clock/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace corvane::utils {

namespace {

quarl::Error Errno(std::string_view what, const std::string& path) {
  return quarl::errors::New(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

}  // namespace

quarl::Error AtomicWriteFile(const std::string& dir, std::string_view name, std::string_view bytes,
                             mode_t mode) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = attempt == 0 ? fmt::format("{}/{}.tmp", dir, ms)
                       : fmt::format("{}/{}-{}.tmp", dir, ms, attempt);
    // O_EXCL with O_CREAT never follows a link at the name; O_NOFOLLOW says so twice.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Errno("cannot create", tmp);
  }
  if (fd < 0) return Errno("cannot create", tmp);
  // The process's umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0) {
    quarl::Error err = Errno("cannot set the mode of", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      quarl::Error err = Errno("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    quarl::Error err = Errno("cannot write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  const std::string target = fmt::format("{}/{}", dir, name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Errno("cannot rename to", target);
  return quarl::Error();
}

}  // namespace corvane::utils
