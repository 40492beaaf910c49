/*
 * Creates a listening Unix socket file with owner-only access and later removes it after checking
 * that the name still refers to it. Listen opens the parent directory once and does the stat,
 * unlink, bind and chown through that descriptor, so the steps all work in the same directory. The
 * resulting object holds that descriptor, the listener until TakeListener gives it away, and the
 * inode and device numbers by which Remove recognises the file.
 */
#include "app/grpcserver/socket_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarl::grpcserver {

namespace {

// The error number is a parameter because callers save errno before cleanup calls that may change
// it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The process's umask is shared by all its threads: binds that narrow it take turns.
std::mutex& UmaskMutex() {
  static std::mutex mu;
  return mu;
}

// Resetting to -1 makes a repeated close harmless, as when the destructor follows Remove.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

const Error& ErrNotSocket() {
  static const Error e = errors::New("not a socket");
  return e;
}

SocketFile::SocketFile(std::string path, int dir, std::string name, int listener, ino_t ino,
                       dev_t dev)
    : path_(std::move(path)),
      dir_(dir),
      name_(std::move(name)),
      listener_(listener),
      ino_(ino),
      dev_(dev) {}

SocketFile::~SocketFile() {
  CloseFd(listener_);
  CloseFd(dir_);
}

// Ownership passes to the caller, and the destructor no longer closes the descriptor. A second
// call returns -1.
int SocketFile::TakeListener() {
  int fd = listener_;
  listener_ = -1;
  return fd;
}

void SocketFile::Remove() {
  // A closed directory also marks the removal as done, so further calls do nothing.
  if (dir_ < 0) return;
  struct stat st {};
  // If another process has put its own socket under this name, the inode or device differs and the
  // file stays.
  if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == ino_ && st.st_dev == dev_) {
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  CloseFd(dir_);
}

Result<std::unique_ptr<SocketFile>> SocketFile::Listen(const std::string& path, int32_t uid,
                                                       int32_t gid) {
  auto listen_error = [](Error e) { return Err(errors::Wrap("failed to listen: {}", e)); };
  std::string dir_path = ".";
  std::string name = path;
  // "/run/a.sock" splits into "/run" and "a.sock", "/a.sock" into "/" and "a.sock", while a bare
  // "a.sock" keeps ".". A trailing slash leaves an empty name, which is refused below.
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir_path = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    return listen_error(errors::New(fmt::format("listen unix {}: invalid socket path", path)));
  }

  // O_NOFOLLOW applies to the last component only: the directory itself may not be a symlink, but
  // its parents may.
  int dir = ::open(dir_path.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY);
  if (dir < 0) return listen_error(SysError("open", dir_path, errno));

  struct stat st {};
  // A symlink is examined itself, not its target, so even a link to a socket is refused as not
  // being one.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      CloseFd(dir);
      return listen_error(errors::Wrap("listen unix {}: {}", path, ErrNotSocket()));
    }
    // A socket left by an earlier run; nobody else may keep it.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      int e = errno;
      CloseFd(dir);
      return listen_error(SysError("remove", path, e));
    }
  } else if (errno != ENOENT) {
    int e = errno;
    CloseFd(dir);
    return listen_error(SysError("stat", path, e));
  }

  // Bound through the directory already opened, so that no component of the path is looked up
  // again.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string bind_path = fmt::format("/proc/self/fd/{}/{}", dir, name);
  // sun_path holds 108 bytes on Linux, terminator included. With descriptor 7 the prefix
  // "/proc/self/fd/7/" takes 16, leaving 91 for the name; the length of the configured directory
  // does not count.
  if (bind_path.size() >= sizeof(sa.sun_path)) {
    CloseFd(dir);
    return listen_error(errors::New(fmt::format("listen unix {}: socket path too long", path)));
  }
  std::memcpy(sa.sun_path, bind_path.c_str(), bind_path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    CloseFd(dir);
    return listen_error(SysError("listen unix", path, e));
  }
  int bind_rc = 0;
  int bind_errno = 0;
  {
    std::lock_guard lock(UmaskMutex());
    // The mask reduces 0777 to 0600, so the file has owner-only access from the moment it exists,
    // with no gap before a later chmod.
    mode_t old = ::umask(0177);
    bind_rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    bind_errno = errno;
    ::umask(old);
  }
  if (bind_rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = bind_rc != 0 ? bind_errno : errno;
    CloseFd(fd);
    // Only a successful bind created the file; after a failed one the name may belong to somebody
    // else.
    if (bind_rc == 0) ::unlinkat(dir, name.c_str(), 0);
    CloseFd(dir);
    return listen_error(SysError("listen unix", path, e));
  }
  // Refreshes st with the new file's inode and device, which Remove compares later.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
    int e = errno;
    CloseFd(fd);
    CloseFd(dir);
    return listen_error(SysError("stat", path, e != 0 ? e : ENOTSOCK));
  }

  // Both ids must be nonzero to be used. With uid 1000 and gid 0, the process's own user and group
  // are taken for both.
  uid_t owner = uid != 0 && gid != 0 ? static_cast<uid_t>(uid) : ::getuid();
  gid_t group = uid != 0 && gid != 0 ? static_cast<gid_t>(gid) : ::getgid();
  int rc = 0;
  do {
    rc = ::fchownat(dir, name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    CloseFd(fd);
    ::unlinkat(dir, name.c_str(), 0);
    CloseFd(dir);
    return Err(errors::Wrap("failed to chown: {}", SysError("chown", path, e)));
  }
  return std::unique_ptr<SocketFile>(
      new SocketFile(path, dir, std::move(name), fd, st.st_ino, st.st_dev));
}

}  // namespace quarl::grpcserver
