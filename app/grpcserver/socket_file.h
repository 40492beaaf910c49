#pragma once

// The control socket's file. The core may run as root on a path its configuration names, so the
// file must never become a way to delete, replace or chown something else: the parent directory
// is opened once without following a symbolic link and everything after is done relative to it;
// only a socket found at the path is removed (a symbolic link, a regular file or anything else is
// refused); the socket is bound under umask 0177, so it is 0600 from the start; its owner is
// changed without following a link.

#include "common/errors/errors.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace quarl::grpcserver {

// "not a socket": something other than a socket stands at the socket's path.
const Error& ErrNotSocket();

class SocketFile {
 public:
  // Binds and listens on a Unix stream socket at `path`, replacing a stale socket left there, and
  // gives the file to (`uid`, `gid`) when both are non-zero, else to the process's real user and
  // group. Errors: "failed to listen: %w" (the wrapped error names the path, ErrNotSocket among
  // them) and "failed to chown: %w" (the file is removed again). Nothing is left open on failure.
  static Result<std::unique_ptr<SocketFile>> Listen(const std::string& path, int32_t uid,
                                                    int32_t gid);
  // Closes what is still open; the file stays (Remove takes it away).
  ~SocketFile();
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

  // The listening descriptor (non-blocking, close-on-exec), handed over: the caller closes it.
  int TakeListener();
  // Removes the file when it is still the socket this object bound; anything put there since
  // stays.
  void Remove();
  const std::string& Path() const { return path_; }

 private:
  SocketFile(std::string path, int dir, std::string name, int listener, ino_t ino, dev_t dev);

  const std::string path_;
  int dir_ = -1;
  const std::string name_;
  int listener_ = -1;
  const ino_t ino_;
  const dev_t dev_;
};

}  // namespace quarl::grpcserver
