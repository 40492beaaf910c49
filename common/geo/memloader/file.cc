#include "common/geo/memloader/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarl::memloader {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class FdReadSeeker final : public ReadSeeker {
 public:
  FdReadSeeker(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReadSeeker() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Err(ErrnoError("read", path_, errno));
    }
  }

  Error SeekRelative(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_CUR) < 0) return ErrnoError("seek", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ReadSeeker>> OpenFileReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ErrnoError("open", path, errno));
  return std::unique_ptr<ReadSeeker>(new FdReadSeeker(fd, path));
}

namespace {

std::mutex opener_mu;
Opener& CurrentOpener() {
  static Opener opener;
  return opener;
}

}  // namespace

void SetOpenReadSeeker(Opener opener) {
  std::lock_guard lock(opener_mu);
  CurrentOpener() = std::move(opener);
}

Result<std::unique_ptr<ReadSeeker>> OpenReadSeeker(const std::string& path) {
  Opener opener;
  {
    std::lock_guard lock(opener_mu);
    opener = CurrentOpener();
  }
  if (!opener) return OpenFileReadOnly(path);
  return opener(path);
}

Result<std::string> ReadFile(const std::string& path) {
  QUARL_ASSIGN_OR_RETURN(auto f, OpenReadSeeker(path));
  std::string data;
  size_t chunk = 64 * 1024;
  while (true) {
    size_t have = data.size();
    data.resize(have + chunk);
    auto n = f->Read(std::span<char>(data.data() + have, chunk));
    if (!n) return Err(n.error());
    data.resize(have + *n);
    if (*n == 0) break;
    if (chunk < (size_t{4} << 20)) chunk *= 2;
  }
  data.shrink_to_fit();
  return data;
}

}  // namespace quarl::memloader
