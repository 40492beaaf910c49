// Batched reads of a relayed stream, for the fast test servers (test tree only): the kernel wakes
// the reader once kBatch bytes wait (SO_RCVLOWAT), and a reader that finds fewer waits at most
// kBatchWaitMs for more before it takes what there is. Fewer, larger reads and writes cost less
// per byte, on both ends of each socket. Once a socket batches, every read of it goes through
// AwaitBatch and does not block: a blocking read would wait for a whole batch.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace fast_peer {

inline constexpr int kBatch = 128 << 10;
inline constexpr int kBatchWaitMs = 1;

inline void BatchReads(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kBatch, sizeof kBatch);
}

inline void UnbatchReads(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

// Returns once a byte can be read, or the stream has ended or failed.
inline void AwaitBatch(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, kBatchWaitMs)) < 0 && errno == EINTR) {
  }
  int queued = 0;
  if (r != 0 || (::ioctl(fd, SIOCINQ, &queued) == 0 && queued > 0)) return;
  // Idle: any byte wakes the reader until the next one has come.
  UnbatchReads(fd);
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  BatchReads(fd);
}

// A read of a batching socket: what has come, 0 at its end, -1 on a failure.
inline ssize_t RecvBatch(int fd, void* p, size_t n) {
  for (;;) {
    AwaitBatch(fd);
    ssize_t m = ::recv(fd, p, n, MSG_DONTWAIT);
    if (m < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return m;
  }
}

}  // namespace fast_peer
