#include "ui/utils/log.h"

#include "common/clock/clock.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace corvane::utils {

namespace {

// mkdir -p, private to the user.
bool MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void Say(const std::string& text) {
  // Logging reports its own trouble where a person running the program sees it.
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

FileOutput::FileOutput(runtime::Loop& loop, std::string dir) : dir_(std::move(dir)) {
  {
    std::lock_guard lock(mu_);
    OpenLocked();
  }
  flush_timer_ = loop.Every(kFlushEvery, [this] { Flush(); });
  rotate_timer_ = loop.Every(kRotateCheckEvery, [this] { CheckRotation(); });
}

FileOutput::~FileOutput() { Close(); }

bool FileOutput::OpenLocked() {
  if (!MakeDirs(dir_)) {
    Say(fmt::format("log: cannot create {}: {}", dir_, std::strerror(errno)));
    return false;
  }
  const std::string path = dir_ + "/latest.txt";
  // Never through a symbolic link: the folder may be reachable by others.
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Say(fmt::format("log: cannot open {}: {}", path, std::strerror(errno)));
    return false;
  }
  return true;
}

void FileOutput::CloseFileLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void FileOutput::WriteLocked() {
  if (pending_.empty()) return;
  std::string data;
  data.swap(pending_);
  pending_events_ = 0;
  if (fd_ < 0) return;  // a file that could not be opened drops its events
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Say(fmt::format("log: cannot write {}/latest.txt: {}", dir_, std::strerror(errno)));
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void FileOutput::Write(Level level, const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (const std::string& l : lines) {
    pending_ += l;
    pending_ += '\n';
  }
  ++pending_events_;
  if (level >= Level::kError || pending_events_ >= kFlushCount) WriteLocked();
}

void FileOutput::Flush() {
  std::lock_guard lock(mu_);
  WriteLocked();
}

void FileOutput::CheckRotation() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const std::string latest = dir_ + "/latest.txt";
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    Say(fmt::format("log: cannot check {}: {}", latest, std::strerror(errno)));
    CloseFileLocked();
    OpenLocked();
    return;
  }
  if (st.st_size <= kRotateBytes) return;
  // What waits belongs to the file being closed.
  WriteLocked();
  CloseFileLocked();
  const std::time_t now = std::chrono::system_clock::to_time_t(quarl::clock::WallNow());
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string day = fmt::format("{}-{}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // A later rotation of the same day keeps the day's earlier files.
  std::string target = dir_ + "/" + day + ".txt";
  for (int n = 1; Exists(target); ++n) target = fmt::format("{}/{}.{}.txt", dir_, day, n);
  if (rename(latest.c_str(), target.c_str()) != 0) {
    Say(fmt::format("log: cannot rename {} to {}: {}", latest, target, std::strerror(errno)));
  }
  OpenLocked();
}

void FileOutput::Close() {
  // Loop thread: the timers go first, so neither fires into a closed output.
  flush_timer_.Cancel();
  rotate_timer_.Cancel();
  std::lock_guard lock(mu_);
  if (closed_) return;
  WriteLocked();
  CloseFileLocked();
  closed_ = true;
}

}  // namespace corvane::utils
