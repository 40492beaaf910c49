#include "proxy/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/writer.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/session/session.h"
#include "common/task/join.h"

namespace quarl::proxy {

namespace asio = boost::asio;

namespace {

Error SysError(std::string_view what, int code) {
  return errors::New(fmt::format("{}: {}", what, std::system_category().message(code)));
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

// Switches a socket to non-blocking mode, as the socket connections already run theirs.
Error NonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SysError("splice", errno);
  return Error();
}

Error WaitFailure(const Error& err) {
  return errors::New(fmt::format("splice: {}", err.Message()));
}

// The largest pipe a splice stages bytes in: what the system lets an unprivileged process set
// (fs.pipe-max-size, read once), at most kMaxPipe; 0 when it cannot be read.
constexpr int kMaxPipe = 1 << 20;
int LargestPipe() {
  static const int largest = [] {
    int v = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
      if (std::fscanf(f, "%d", &v) != 1) v = 0;
      std::fclose(f);
    }
    return std::clamp(v, 0, kMaxPipe);
  }();
  return largest;
}

// How a splice paces the wake-ups its source gives it, through the source socket's wake-up mark
// (SO_RCVLOWAT: the bytes that must wait before the socket reads as ready).
//
// While the splice waits for the destination, the source stays registered for readiness, and every
// segment the sender delivers would wake the thread for nothing. A mark at a fraction of the
// receive buffer does not stop that: a destination slower than the source keeps the source's queue
// above any such fraction, and then each arrival is a wake-up (dozens per wait on a fast flow).
// So the mark goes as high as the kernel lets it (Quiet): half of its largest receive buffer, or of
// a buffer the user fixed. Arrivals then queue silently until the window nearly shuts, when the
// kernel wakes the socket anyway. The kernel may grow the buffer to hold a window of that mark;
// that is memory the system's own limit allows the flow, and it is filled only while the
// destination falls behind, by bytes that would otherwise wait at the sender.
//
// While it waits for the source on a fast flow (a wake-up found kSpliceFastRun bytes or more), the
// mark asks for kSpliceBatch bytes (or the quarter of the receive buffer, when that is less but
// still at least kSpliceFastRun), so that a sender writing small pieces (16 KiB TLS records)
// does not wake the splice, and through it the destination, once per piece. A wait that lasts
// kSpliceBatchWait drops the mark, so a pause holds a tail back for at most that long; a wake-up
// that then finds less than kSpliceFastRun ends the batching until the flow is fast again.
//
// A wait for the source never keeps a mark above a quarter of the receive buffer: above that the
// kernel grows the buffer and may clamp the window to the mark, and a flow that must fill the mark
// before it is read would stall once per batch. The kernel still wakes on a nearly shut window, at
// the end of the stream and on errors. The mark is back at 1 when the splice ends.
class SourcePacer {
 public:
  SourcePacer(int fd, const asio::any_io_executor& ex)
      : state_(std::make_shared<State>()), timer_(ex) {
    state_->fd = fd;
  }
  SourcePacer(const SourcePacer&) = delete;
  SourcePacer& operator=(const SourcePacer&) = delete;
  ~SourcePacer() {
    state_->Set(1);
    state_->fd = -1;  // a timer still queued does nothing
  }

  // After each splice of `n` bytes from the source.
  void Moved(size_t n) {
    if (n >= size_t(kSpliceFastRun)) {
      fast_ = true;
    } else if (state_->fired) {
      fast_ = false;
    }
    state_->fired = false;
  }

  asio::awaitable<Error> WaitReadable(buf::KernelSocket& src) {
    State& s = *state_;
    const bool timed = fast_ && s.Raise(kSpliceBatch);
    if (timed) {
      const uint64_t wait = ++s.wait;
      timer_.expires_after(kSpliceBatchWait);
      timer_.async_wait([state = state_, wait](const boost::system::error_code& ec) {
        if (ec || !state->waiting || state->wait != wait) return;
        state->fired = true;
        state->Set(1);  // which wakes the wait when bytes are there
      });
    } else {
      s.Set(1);
    }
    s.waiting = true;
    Error err = co_await src.WaitReadable();
    s.waiting = false;
    // A timer left running would wake the thread for nothing once it expires.
    if (timed) timer_.cancel();
    co_return err;
  }

  // Before a wait for the destination.
  void Quiet() { state_->Set(kHighestMark); }

 private:
  // Asks for more than any queue holds; the kernel caps it at the highest mark it allows.
  static constexpr int kHighestMark = std::numeric_limits<int>::max();

  struct State {
    int fd = -1;
    int mark = 1;
    bool waiting = false;  // a wait for the source is pending
    uint64_t wait = 0;     // its number: a late timer of an earlier wait does nothing
    bool fired = false;    // the timer dropped the mark during the last wait

    void Set(int v) {
      if (v == mark || fd < 0) return;
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) mark = v;
    }
    // Raises the mark to `v`, at most to a quarter of the receive buffer, which it takes when that
    // is less than `v` but at least kSpliceFastRun, and to 1 when there is no room for that much;
    // whether the mark is above 1. The buffer grows with the flow, so a mark held below `v` is
    // looked at again on the next raise.
    bool Raise(int v) {
      if (v > 1 && v == mark) return true;
      int rcvbuf = 0;
      socklen_t len = sizeof rcvbuf;
      if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) rcvbuf = 0;
      const int limit = rcvbuf / 4;
      if (v > limit) v = limit >= kSpliceFastRun ? limit : 1;
      Set(v > 1 ? v : 1);
      return mark > 1;
    }
  };
  std::shared_ptr<State> state_;
  clock::Timer timer_;
  bool fast_ = false;
};

// Kernel-side copy between two TCP sockets: data goes socket -> pipe -> socket without entering
// user space. Both sockets are switched to non-blocking so that each splice either moves bytes
// or reports EAGAIN, which is then awaited as socket readiness on the sockets' executor.
//
// Every splice into the pipe asks for as much as the pipe holds, so one wake-up takes all that
// the source has queued; the bytes then leave in as few calls, and as few TCP segments, as the
// destination accepts. The pipe starts at the system's default size and grows to the largest
// once a splice fills half of it: a bulk flow then moves up to 1 MiB per wake-up, while the many
// quiet flows keep small pipes (pipe pages count against a per-user limit, past which new pipes
// shrink). The source's wake-ups are paced (SourcePacer).
asio::awaitable<std::pair<int64_t, Error>> SpliceTcp(buf::KernelSocket& src,
                                                     buf::KernelSocket& dst) {
  Pipe p;
  if (::pipe2(p.fd, O_CLOEXEC | O_NONBLOCK) != 0) {
    co_return std::pair<int64_t, Error>{0, SysError("failed to create pipe", errno)};
  }
  Error nb = NonBlocking(src.NativeHandle());
  if (!nb) nb = NonBlocking(dst.NativeHandle());
  if (nb) co_return std::pair<int64_t, Error>{0, nb};

  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  int size = ::fcntl(p.fd[1], F_GETPIPE_SZ);
  size_t capacity = size > 0 ? size_t(size) : size_t(1) << 16;
  bool grown = false;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  SourcePacer pacer(src.NativeHandle(), ex);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::splice(src.NativeHandle(), nullptr, p.fd[1], nullptr, capacity, kFlags);
    if (n == 0) co_return std::pair<int64_t, Error>{total, errors::Eof()};
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK)
        co_return std::pair<int64_t, Error>{total, SysError("splice", e)};
      Error werr = co_await pacer.WaitReadable(src);
      if (werr) co_return std::pair<int64_t, Error>{total, WaitFailure(werr)};
      continue;
    }
    pacer.Moved(size_t(n));
    // Half full is full enough: the pipe counts pages, which the pieces of segments rarely fill.
    if (!grown && 2 * size_t(n) >= capacity) {
      // Refused (a per-user limit reached, an older kernel): the pipe keeps its size.
      grown = true;
      size = LargestPipe() > int(capacity) ? ::fcntl(p.fd[1], F_SETPIPE_SZ, LargestPipe()) : -1;
      if (size > 0) capacity = size_t(size);
    }
    // Drain what the pipe holds before reading more: the pipe is only a staging area.
    while (n > 0) {
      ssize_t m = ::splice(p.fd[0], nullptr, dst.NativeHandle(), nullptr, size_t(n), kFlags);
      if (m < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK)
          co_return std::pair<int64_t, Error>{total, SysError("splice", e)};
        pacer.Quiet();
        Error werr = co_await dst.WaitWritable();
        if (werr) co_return std::pair<int64_t, Error>{total, WaitFailure(werr)};
        continue;
      }
      n -= m;
      total += m;
    }
  }
}

// The pull of a kernel socket from a reader that is not one: an ordinary copy through one pooled
// buffer at a time.
asio::awaitable<std::pair<int64_t, Error>> CopyBytes(buf::ByteReader& r, buf::Writer& w) {
  int64_t total = 0;
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    auto n = co_await r.Read(b.Writable());
    if (!n) co_return std::pair<int64_t, Error>{total, n.error()};
    b.Extend(int32_t(*n));
    if (Error err = co_await w.WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) {
      co_return std::pair<int64_t, Error>{total, err};
    }
    total += int64_t(*n);
  }
}

// A kernel TCP socket, or none.
buf::KernelSocket* TcpSocketOf(buf::KernelSocket* k) {
  return k && k->Kind() == buf::SocketKind::kTcp ? k : nullptr;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

namespace {
asio::awaitable<Error> Move(Context ctx, buf::Reader& r, buf::Writer& w, bool up, bool relay);
}  // namespace

// A plain function: the joiner's frame is the one awaited, and each direction holds its own copy
// of ctx, so no frame of the relay's own stands between.
asio::awaitable<Error> Relay(Context ctx, buf::Reader& left_reader, buf::Writer& left_writer,
                             buf::Reader& right_reader, buf::Writer& right_writer) {
  auto up = Move(ctx, left_reader, right_writer, true, true);
  auto down = Move(ctx, right_reader, left_writer, false, true);
  return task::Join(std::move(ctx), std::move(up), std::move(down));
}

namespace {

asio::awaitable<Error> PacketDirection(udp::PacketReader& from, udp::PacketWriter& to, bool up) {
  for (;;) {
    auto p = co_await from.ReadPacket();
    if (!p) {
      co_return up ? errors::Wrap("failed to read from left: {}", p.error())
                   : errors::Wrap("failed to read from right: {}", p.error());
    }
    if (Error err = co_await to.WritePacket(std::move(*p))) {
      co_return up ? errors::Wrap("failed to write to right: {}", err)
                   : errors::Wrap("failed to write to left: {}", err);
    }
  }
}

}  // namespace

asio::awaitable<Error> RelayUDPPacketConn(Context ctx, udp::PacketReaderWriter& left,
                                          udp::PacketReaderWriter& right) {
  auto up = PacketDirection(left, right, true);
  auto down = PacketDirection(right, left, false);
  co_return co_await task::Join(ctx, std::move(up), std::move(down));
}

namespace {

bool ReadSpliceSwitch() {
  const char* v = std::getenv("KIVO_ENABLE_SPLICE");
  std::string s = Trimmed(v ? v : "0");
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Every relay asks, so the environment is read once rather than walked per flow.
std::atomic<bool>& SpliceSwitch() {
  static std::atomic<bool> on{ReadSpliceSwitch()};
  return on;
}

}  // namespace

bool DownlinkBroken(const Error& err) {
  return err && errors::RightToLeftError.Of(err) && !errors::WriteError.Of(err);
}

void ResetOnClose(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool UseSpliceCopy() { return SpliceSwitch().load(std::memory_order_relaxed); }

bool ReloadSpliceSwitch() {
  const bool on = ReadSpliceSwitch();
  SpliceSwitch().store(on, std::memory_order_relaxed);
  return on;
}

namespace {

// A reader or writer stack as a relay sees it: once every layer above the innermost one can be
// unwrapped (see buf::UnwrapReader), the relay moves data on that innermost one and tells the
// watching layers it passed (buf::Watcher) what went by.
template <class Layer>
struct Stack {
  Layer* outer;
  Layer* raw = nullptr;
  bool settled = false;
  boost::container::small_vector<buf::Watcher*, 4> watchers;

  explicit Stack(Layer& l) : outer(&l) {}

  // One unwrapping pass from the outside in; asked again after the next chunk until it settles.
  void Settle() {
    if (settled) return;
    watchers.clear();
    Layer* cur = outer;
    for (;;) {
      auto* u = buf::UnwrapOf(cur);
      const buf::Unwrap okay = u ? buf::OkayToUnwrap(u) : buf::Unwrap::kNever;
      if (okay == buf::Unwrap::kNotYet) return;
      if (okay == buf::Unwrap::kNever) {
        raw = cur;
        settled = true;
        return;
      }
      if (buf::Watcher* w = cur->AsWatcher()) watchers.push_back(w);
      cur = buf::InnerOf(u);
    }
  }
  Layer& Current() { return settled ? *raw : *outer; }
};

using ReaderStack = Stack<buf::Reader>;
using WriterStack = Stack<buf::Writer>;

// The pull a settled pair ends with, into a kernel TCP socket: splice(2) from another one, else a
// copy from the byte reader.
asio::awaitable<std::pair<int64_t, Error>> PullFrom(buf::Writer& writer, buf::KernelSocket& dst,
                                                    buf::Reader& reader, buf::ByteReader& from) {
  if (buf::KernelSocket* src = TcpSocketOf(reader.Kernel())) {
    co_return co_await SpliceTcp(*src, dst);
  }
  co_return co_await CopyBytes(from, writer);
}

// The kernel copy of a settled pair (see Move), counted for the session and the watching layers.
asio::awaitable<Error> Pull(const Context& ctx, ReaderStack& rs, WriterStack& ws,
                            buf::ByteReader& from, bool up) {
  if (log::Enabled(log::Level::kDebug)) log::FromContext(ctx).Debug("readFrom", log::F("up", up));
  auto info = session::InfoFromContext(ctx);
  // The bytes no longer pass through the core's buffers, so the idle watch would see no activity
  // and end a busy session.
  if (info && info->activity_checker) info->activity_checker->Cancel();
  auto [n, err] = co_await PullFrom(*ws.raw, *TcpSocketOf(ws.raw->Kernel()), *rs.raw, from);
  if (info && n > 0) {
    if (up) {
      info->up_counter.UpTraffic(uint64_t(n));
    } else {
      info->down_counter.DownTraffic(uint64_t(n));
    }
  }
  for (buf::Watcher* w : rs.watchers) w->WatchPulled(n, true);
  for (buf::Watcher* w : ws.watchers) w->WatchPulled(n, false);
  if (!err || errors::Is(err, errors::Eof())) co_return Error();
  co_return err;
}

// The steps of Move that wait for nothing, as plain functions: their temporaries (loggers, error
// texts) then live on the thread's stack for a moment instead of in Move's frame for as long as the
// direction runs.

// Whether a settled pair can be pulled; `from` is the reader as a byte stream then.
bool Pullable(ReaderStack& rs, WriterStack& ws, buf::ByteReader*& from) {
  // The socket first: the cast walks the reader's type graph.
  if (TcpSocketOf(ws.raw->Kernel()) == nullptr) return false;
  from = dynamic_cast<buf::ByteReader*>(rs.raw);
  return from != nullptr;
}

void TellRead(ReaderStack& rs, const Result<buf::MultiBuffer>& mb) {
  for (buf::Watcher* watcher : rs.watchers) watcher->WatchRead(mb);
}

void TellWrite(WriterStack& ws, const buf::MultiBuffer& mb) {
  for (buf::Watcher* watcher : ws.watchers) watcher->WatchWrite(mb);
}

// What a failed read means: none at the end of the stream.
Error ReadFailure(Result<buf::MultiBuffer>& mb, bool wrap) {
  if (errors::Is(mb.error(), errors::Eof())) return Error();
  return wrap ? buf::NewReadError(std::move(mb).error()) : std::move(mb).error();
}

Error DirectionFailure(Error err, bool up) {
  // The destination's write half stays open: the peer must not mistake a failure for an end.
  return up ? errors::LeftToRightError.Wrap(err, "relay leftToRight: ")
            : errors::RightToLeftError.Wrap(err, "relay rightToLeft: ");
}

// Logs the half close and tells the watching layers; the writer to close is returned.
buf::Writer& BeginCloseWrite(const Context& ctx, WriterStack& ws, bool up) {
  if (log::Enabled(log::Level::kDebug)) {
    log::FromContext(ctx).Debug(up ? "close write to right" : "close write to left");
  }
  if (!ws.settled) return *ws.outer;
  for (buf::Watcher* watcher : ws.watchers) watcher->WatchCloseWrite();
  return *ws.raw;
}

Error CloseWriteFailure(Error err, bool up) {
  return up ? errors::Wrap("failed to close write to right: {}", err)
            : errors::Wrap("failed to close write to left: {}", err);
}

// Moves chunks from `r` to `w` until `r` ends or an operation fails, in one coroutine frame (an
// idle direction holds it for as long as it waits): the layers that can be unwrapped are read and
// written through only until they settle, after which data moves between the innermost streams.
// When splicing, a settled pair of byte streams hands over to a pull (splice(2) between kernel
// sockets).
//
// As a relay direction (`relay`): splices when UseSpliceCopy says so, fails as buf::Copy does
// (read and write errors wrapped) and, on the end of `r`, closes the write half of `w`; errors
// come back in the relay's form. Otherwise (SpliceCopy) it always tries to splice, returns the
// errors of chunks read before the stacks settle as they are, and closes nothing.
asio::awaitable<Error> Move(Context ctx, buf::Reader& r, buf::Writer& w, bool up, bool relay) {
  ReaderStack rs(r);
  WriterStack ws(w);
  bool splice = !relay || UseSpliceCopy();
  bool wrap = !splice;
  Error err;
  for (;;) {
    rs.Settle();
    ws.Settle();
    if (splice && rs.settled && ws.settled) {
      buf::ByteReader* from = nullptr;
      if (Pullable(rs, ws, from)) {
        err = co_await Pull(ctx, rs, ws, *from, up);
        break;
      }
      // This pair cannot be pulled: chunks it is, failing as buf::Copy does.
      splice = false;
      wrap = true;
    }
    const bool read_raw = rs.settled;
    Result<buf::MultiBuffer> mb = co_await rs.Current().ReadMultiBuffer();
    if (read_raw) TellRead(rs, mb);
    if (!mb) {
      err = ReadFailure(mb, wrap);
      break;
    }
    if (mb->IsEmpty()) continue;
    if (ws.settled) TellWrite(ws, *mb);
    err = co_await ws.Current().WriteMultiBuffer(std::move(*mb));
    if (err) {
      if (wrap) err = buf::NewWriteError(std::move(err));
      break;
    }
  }
  if (!relay) co_return err;
  if (err) co_return DirectionFailure(std::move(err), up);
  err = co_await BeginCloseWrite(ctx, ws, up).CloseWrite();
  if (err) co_return CloseWriteFailure(std::move(err), up);
  co_return Error();
}

}  // namespace

asio::awaitable<Error> SpliceCopy(Context ctx, buf::Reader& reader, buf::Writer& writer, bool up) {
  return Move(std::move(ctx), reader, writer, up, false);
}

}  // namespace quarl::proxy
