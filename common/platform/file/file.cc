#include "common/platform/file/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/strings/strings.h"

namespace quarl::file {

const errors::Kind Refused("refused file");

namespace {

Error Errno(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, QuotePath(path), std::strerror(err)));
}

Error Refuse(std::string_view op, const std::string& path, std::string_view why) {
  return Refused.Wrap(errors::New(fmt::format("{} {}: {}", op, QuotePath(path), why)));
}

// Why a file of this mode is not read; empty when it may be (a regular file, or a pipe, which the
// caller checks further).
std::string_view WhyNotReadable(mode_t mode) {
  if (S_ISREG(mode) || S_ISFIFO(mode)) return {};
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

class FdFile final : public ReadSeekCloser {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(std::span<uint8_t> out) override {
    if (fd_ < 0) return Err(Closed("read"));
    if (out.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Err(errors::Eof());
      if (errno != EINTR) return Err(Errno("read", path_, errno));
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_ < 0) return Err(Closed("seek"));
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (at < 0) return Err(Errno("seek", path_, errno));
    return static_cast<int64_t>(at);
  }

  Error Close() override {
    if (fd_ < 0) return Closed("close");
    int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error; retrying would be wrong.
    if (::close(fd) != 0 && errno != EINTR) return Errno("close", path_, errno);
    return {};
  }

 private:
  Error Closed(std::string_view op) const {
    return errors::New(fmt::format("{} {}: file already closed", op, QuotePath(path_)));
  }

  int fd_;
  std::string path_;
};

std::mutex mu;
std::shared_ptr<const OpenFunc> current;  // null: the default

}  // namespace

Result<std::unique_ptr<ReadSeekCloser>> OpenFile(const std::string& path) {
  // Looked at before the open as well as after it: opening a device can act on it (a terminal
  // becomes the controlling one, a tape rewinds), so such a path is not opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(Errno("open", path, errno));
  if (std::string_view why = WhyNotReadable(st.st_mode); !why.empty()) {
    return Err(Refuse("open", path, why));
  }
  // Without O_NONBLOCK, opening a named pipe waits for a writer, for ever if none comes.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(Errno("open", path, errno));
  auto file = std::make_unique<FdFile>(fd, path);
  // What was opened decides: the path may have been replaced since it was looked at.
  if (::fstat(fd, &st) != 0) return Err(Errno("open", path, errno));
  if (std::string_view why = WhyNotReadable(st.st_mode); !why.empty()) {
    return Err(Refuse("open", path, why));
  }
  if (S_ISFIFO(st.st_mode)) {
    // An anonymous pipe lives in the kernel's pipe file system; a named one in a directory.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return Err(Errno("open", path, errno));
    if (fs.f_type != PIPEFS_MAGIC)
      return Err(Refuse("open", path, "not a regular file (a named pipe)"));
  }
  // Reads block as usual: a pipe's content may still be on its way.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Err(Errno("open", path, errno));
  }
  return std::unique_ptr<ReadSeekCloser>(std::move(file));
}

std::string QuotePath(std::string_view path) { return strings::Excerpt(path, 256); }

Error TooLarge(const std::string& path, size_t max_size) {
  return Refuse("read", path, fmt::format("larger than {} bytes", max_size));
}

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  QUARL_ASSIGN_OR_RETURN(auto f, OpenReadSeeker(path));
  auto too_large = [&] { return Err(TooLarge(path, max_size)); };
  std::string data;
  // A sparse file can claim terabytes: its size is checked before anything is reserved, and
  // even then the reads below keep to the limit, as the file may grow meanwhile.
  if (auto end = f->Seek(0, Whence::kEnd); end && *end >= 0) {
    if (static_cast<uint64_t>(*end) > max_size) return too_large();
    if (auto start = f->Seek(0, Whence::kStart); !start) return Err(start.error());
    data.reserve(static_cast<size_t>(*end));
  }
  uint8_t chunk[64 * 1024];
  while (true) {
    auto n = f->Read(chunk);
    if (!n) {
      if (errors::Is(n.error(), errors::Eof())) return data;
      return Err(n.error());
    }
    if (*n > max_size - data.size()) return too_large();
    data.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Result<std::unique_ptr<ReadSeekCloser>> OpenReadSeeker(const std::string& path) {
  std::shared_ptr<const OpenFunc> fn;
  {
    std::lock_guard lock(mu);
    fn = current;
  }
  if (!fn) return OpenFile(path);
  return (*fn)(path);
}

OpenFunc SetOpenReadSeeker(OpenFunc fn) {
  auto next = fn ? std::make_shared<const OpenFunc>(std::move(fn)) : nullptr;
  std::shared_ptr<const OpenFunc> prev;
  {
    std::lock_guard lock(mu);
    prev = std::exchange(current, std::move(next));
  }
  if (!prev) return OpenFile;
  return *prev;
}

}  // namespace quarl::file
