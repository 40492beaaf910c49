#pragma once

// Wrappers between an outbound and the client side of a session. The wrapped object is the client
// side: reading it gives the client's data (uplink), writing it sends the server's data to the
// client (downlink). A wrapper's read and write paths may run at the same time (a relay's two
// directions).
//
// Time-out wrappers feed the session's idle watch; statistics wrappers count the bytes that pass.
//
// A stream wrapper is written once, as StreamWrapper<Accounting, kAbilities>: the accounting sees
// what passes, and the wrapper offers the optional abilities of the stream it wraps that it can
// pass on (kAbilities): read deadlines, time-out reads (which go through the same accounting as a
// plain read) and closing. A relay may unwrap it, telling the accounting what it moved past it.
// WrapTimeout and WrapStats probe the stream and pick the instantiation.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/session/session.h"
#include "common/signal/activity_checker.h"
#include "common/udp/packet.h"
#include "i/handler.h"
#include "i/timeout.h"

namespace quarl::variants {

// ---- abilities a stream wrapper passes on ----

enum StreamAbility : unsigned {
  kReadDeadline = 1u << 0,  // buf::ReadDeadliner; the wrapper is then a buf::DdlReaderWriter
  kTimeoutRead = 1u << 1,   // buf::TimeoutReader
  kClose = 1u << 2,         // buf::Closer
};
inline constexpr unsigned kAllStreamAbilities = kReadDeadline | kTimeoutRead | kClose;

// The interfaces of a stream's optional abilities, found once per stream: each is a sideways cast
// across the stream's hierarchy, which walks its whole type graph.
struct StreamAbilities {
  buf::ReadDeadliner* deadliner = nullptr;
  buf::TimeoutReader* timeout_reader = nullptr;
  buf::Closer* closer = nullptr;
  // The StreamAbility bits of those present.
  unsigned Mask() const noexcept;
};
// The abilities of `rw` that a wrapper passes on.
StreamAbilities FindStreamAbilities(buf::ReaderWriter& rw);

namespace detail {

// Stands for an ability a wrapper lacks (one type per ability, so several can be absent).
template <unsigned kBit>
struct Lacks {};

// The interfaces of a wrapper that passes on `kAbilities`.
template <unsigned kAbilities>
class StreamFace
    : public std::conditional_t<(kAbilities & kReadDeadline) != 0, buf::DdlReaderWriter,
                                buf::ReaderWriter>,
      public std::conditional_t<(kAbilities & kTimeoutRead) != 0, buf::TimeoutReader,
                                Lacks<kTimeoutRead>>,
      public std::conditional_t<(kAbilities & kClose) != 0, buf::Closer, Lacks<kClose>> {};

// Holds the wrapped stream; every read, plain or time-out, goes through Counted.
template <unsigned kAbilities>
class Holder : public StreamFace<kAbilities> {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return Counted(rw_->ReadMultiBuffer());
  }
  const std::shared_ptr<buf::ReaderWriter>& Inner() const noexcept { return rw_; }

 protected:
  Holder(std::shared_ptr<buf::ReaderWriter> rw, const StreamAbilities&) : rw_(std::move(rw)) {}
  // The wrapper's accounting of one read of the wrapped stream.
  virtual boost::asio::awaitable<Result<buf::MultiBuffer>> Counted(
      boost::asio::awaitable<Result<buf::MultiBuffer>> read) = 0;

  std::shared_ptr<buf::ReaderWriter> rw_;
};

// One layer per ability, each adding its operation only when the wrapper offers it. The ability
// pointers point into the wrapped stream, which rw_ keeps alive.
template <unsigned kAbilities, bool = (kAbilities & kReadDeadline) != 0>
class PassDeadline : public Holder<kAbilities> {
 protected:
  using Holder<kAbilities>::Holder;
};
template <unsigned kAbilities>
class PassDeadline<kAbilities, true> : public Holder<kAbilities> {
 public:
  Error SetReadDeadline(clock::TimePoint t) override { return deadliner_->SetReadDeadline(t); }

 protected:
  PassDeadline(std::shared_ptr<buf::ReaderWriter> rw, const StreamAbilities& a)
      : Holder<kAbilities>(std::move(rw), a), deadliner_(a.deadliner) {}

 private:
  buf::ReadDeadliner* deadliner_;
};

template <unsigned kAbilities, bool = (kAbilities & kTimeoutRead) != 0>
class PassTimeoutRead : public PassDeadline<kAbilities> {
 protected:
  using PassDeadline<kAbilities>::PassDeadline;
};
template <unsigned kAbilities>
class PassTimeoutRead<kAbilities, true> : public PassDeadline<kAbilities> {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration timeout) override {
    return this->Counted(reader_->ReadMultiBufferTimeout(timeout));
  }

 protected:
  PassTimeoutRead(std::shared_ptr<buf::ReaderWriter> rw, const StreamAbilities& a)
      : PassDeadline<kAbilities>(std::move(rw), a), reader_(a.timeout_reader) {}

 private:
  buf::TimeoutReader* reader_;
};

template <unsigned kAbilities, bool = (kAbilities & kClose) != 0>
class PassClose : public PassTimeoutRead<kAbilities> {
 protected:
  using PassTimeoutRead<kAbilities>::PassTimeoutRead;
};
template <unsigned kAbilities>
class PassClose<kAbilities, true> : public PassTimeoutRead<kAbilities> {
 public:
  Error Close() override { return closer_->Close(); }

 protected:
  PassClose(std::shared_ptr<buf::ReaderWriter> rw, const StreamAbilities& a)
      : PassTimeoutRead<kAbilities>(std::move(rw), a), closer_(a.closer) {}

 private:
  buf::Closer* closer_;
};

}  // namespace detail

// A stream wrapper. `Accounting` is told of every read (after it), write (before it) and
// CloseWrite (before it); it must bear calls from the read and the write path at the same time.
// Made by WrapTimeout and WrapStats, which check that the stream has `kAbilities`. Its members are
// defined in variants.cc and instantiated there once for each accounting and mix of abilities.
//
// A relay may unwrap it (it holds nothing of its own) and move data on the wrapped stream, telling
// it what passed as a buf::Watcher, so that a kernel copy underneath still counts.
template <class Accounting, unsigned kAbilities>
class StreamWrapper final : public detail::PassClose<kAbilities>,
                            public buf::UnwrapReader,
                            public buf::UnwrapWriter,
                            public buf::Watcher {
 public:
  // `abilities` are those of `rw`, which must offer every one of kAbilities.
  StreamWrapper(std::shared_ptr<buf::ReaderWriter> rw, const StreamAbilities& abilities,
                Accounting accounting);

  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;

  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override { return buf::Unwrap::kNow; }
  buf::Reader* InnerReader() override { return this->rw_.get(); }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return this->rw_.get(); }
  buf::Watcher* AsWatcher() override { return this; }
  void WatchRead(const Result<buf::MultiBuffer>& r) override { accounting_.Read(r); }
  void WatchWrite(const buf::MultiBuffer& mb) override { accounting_.Write(mb); }
  void WatchCloseWrite() override { accounting_.CloseWrite(); }
  void WatchPulled(int64_t n, bool read) override { accounting_.Pulled(n, read); }

 private:
  boost::asio::awaitable<Result<buf::MultiBuffer>> Counted(
      boost::asio::awaitable<Result<buf::MultiBuffer>> read) override;

  Accounting accounting_;
};

// ---- time-out wrappers ----
//
// Reads that bring bytes are activity; a read that ends the stream switches the watch to the
// downlink-only time-out (when set); CloseWrite switches it to the uplink-only time-out (when
// set). Writes are activity unless `up_only` (UDP targets: only the client keeps them alive).
// `timeout` must outlive the wrapper (it is the process policy).

class TimeoutAccounting {
 public:
  TimeoutAccounting(const i::TimeoutSetting* timeout, std::shared_ptr<signal::ActivityChecker> idle,
                    bool up_only, Context ctx)
      : timeout_(timeout), idle_(std::move(idle)), up_only_(up_only), ctx_(std::move(ctx)) {}
  void Read(const Result<buf::MultiBuffer>& r);
  void Write(const buf::MultiBuffer&) {
    if (!up_only_) idle_->Update();
  }
  void CloseWrite();
  void Pulled(int64_t n, bool read) {
    if (n > 0 && (read || !up_only_)) idle_->Update();
  }

 private:
  const i::TimeoutSetting* timeout_;
  std::shared_ptr<signal::ActivityChecker> idle_;
  bool up_only_;
  Context ctx_;
};

template <unsigned kAbilities>
using TimeoutStream = StreamWrapper<TimeoutAccounting, kAbilities>;

// Only packets from the client keep a packet session alive.
class TimeoutPacketConn final : public udp::PacketReaderWriter {
 public:
  TimeoutPacketConn(std::shared_ptr<signal::ActivityChecker> idle,
                    std::shared_ptr<udp::PacketReaderWriter> rw)
      : idle_(std::move(idle)), rw_(std::move(rw)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return rw_->WritePacket(std::move(p));
  }
  const std::shared_ptr<udp::PacketReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<signal::ActivityChecker> idle_;
  std::shared_ptr<udp::PacketReaderWriter> rw_;
};

// ---- statistics wrappers ----
//
// Bytes read from the client go to `up`, bytes written to the client to `down` (before the
// write). `active`, when present, takes the Unix time in milliseconds of each write to the client.

using ActiveTime = std::atomic<int64_t>;

class StatsAccounting {
 public:
  StatsAccounting(std::shared_ptr<session::UpCounter> up,
                  std::shared_ptr<session::DownCounter> down,
                  std::shared_ptr<ActiveTime> active = nullptr)
      : up_(std::move(up)), down_(std::move(down)), active_(std::move(active)) {}
  void Read(const Result<buf::MultiBuffer>& r) {
    up_->UpTraffic(r ? static_cast<uint64_t>(r->Len()) : 0);
  }
  void Write(const buf::MultiBuffer& mb);
  void CloseWrite() {}
  void Pulled(int64_t n, bool read);

 private:
  std::shared_ptr<session::UpCounter> up_;
  std::shared_ptr<session::DownCounter> down_;
  std::shared_ptr<ActiveTime> active_;
};

template <unsigned kAbilities>
using StatsStream = StreamWrapper<StatsAccounting, kAbilities>;

class StatsPacketConn final : public udp::PacketReaderWriter {
 public:
  StatsPacketConn(std::shared_ptr<udp::PacketReaderWriter> rw,
                  std::shared_ptr<session::UpCounter> up,
                  std::shared_ptr<session::DownCounter> down,
                  std::shared_ptr<ActiveTime> active = nullptr)
      : rw_(std::move(rw)),
        up_(std::move(up)),
        down_(std::move(down)),
        active_(std::move(active)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  const std::shared_ptr<udp::PacketReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<udp::PacketReaderWriter> rw_;
  std::shared_ptr<session::UpCounter> up_;
  std::shared_ptr<session::DownCounter> down_;
  std::shared_ptr<ActiveTime> active_;
};

// ---- choosing the wrapper by kind ----

// A stream gets the TimeoutStream with its abilities, a packet session TimeoutPacketConn.
i::SessionStream WrapTimeout(i::SessionStream rw, const i::TimeoutSetting* timeout,
                             std::shared_ptr<signal::ActivityChecker> idle, bool up_only,
                             const Context& ctx);
// The same choice among the statistics wrappers.
i::SessionStream WrapStats(i::SessionStream rw, std::shared_ptr<session::UpCounter> up,
                           std::shared_ptr<session::DownCounter> down,
                           std::shared_ptr<ActiveTime> active = nullptr);
i::StreamPtr WrapStats(i::StreamPtr rw, std::shared_ptr<session::UpCounter> up,
                       std::shared_ptr<session::DownCounter> down,
                       std::shared_ptr<ActiveTime> active = nullptr);

}  // namespace quarl::variants
