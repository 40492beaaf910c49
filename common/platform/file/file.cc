#include "common/platform/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarl::file {

namespace {

Error Errno(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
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
    return errors::New(fmt::format("{} {}: file already closed", op, path_));
  }

  int fd_;
  std::string path_;
};

std::mutex mu;
std::shared_ptr<const OpenFunc> current;  // null: the default

}  // namespace

Result<std::unique_ptr<ReadSeekCloser>> OpenFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(Errno("open", path, errno));
  return std::unique_ptr<ReadSeekCloser>(std::make_unique<FdFile>(fd, path));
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
