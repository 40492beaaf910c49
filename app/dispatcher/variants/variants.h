#pragma once

// Wrappers between an outbound and the client side of a session. The wrapped object is the client
// side: reading it gives the client's data (uplink), writing it sends the server's data to the
// client (downlink). Each kind of client side has its own wrapper, so a wrapper offers exactly
// the operations of what it wraps: a stream, a stream that takes a read deadline, or a packet
// session. A wrapper's read and write paths may run at the same time (a relay's two directions).
//
// Time-out wrappers feed the session's idle watch; statistics wrappers count the bytes that pass.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/session/session.h"
#include "common/signal/activity_checker.h"
#include "common/udp/packet.h"
#include "i/handler.h"
#include "i/timeout.h"

namespace quarl::variants {

// ---- time-out wrappers ----
//
// Reads that bring bytes are activity; a read that ends the stream switches the watch to the
// downlink-only time-out (when set); CloseWrite switches it to the uplink-only time-out (when
// set). Writes are activity unless `up_only` (UDP targets: only the client keeps them alive).
// `timeout` must outlive the wrapper (it is the process policy).

class TimeoutReaderWriter final : public buf::ReaderWriter {
 public:
  TimeoutReaderWriter(std::shared_ptr<buf::ReaderWriter> rw, const i::TimeoutSetting* timeout,
                      std::shared_ptr<signal::ActivityChecker> idle, bool up_only, Context ctx)
      : rw_(std::move(rw)),
        timeout_(timeout),
        idle_(std::move(idle)),
        up_only_(up_only),
        ctx_(std::move(ctx)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  const std::shared_ptr<buf::ReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<buf::ReaderWriter> rw_;
  const i::TimeoutSetting* timeout_;
  std::shared_ptr<signal::ActivityChecker> idle_;
  bool up_only_;
  Context ctx_;
};

class TimeoutDeadlineRW final : public buf::DdlReaderWriter {
 public:
  TimeoutDeadlineRW(std::shared_ptr<buf::DdlReaderWriter> rw, const i::TimeoutSetting* timeout,
                    std::shared_ptr<signal::ActivityChecker> idle, bool up_only, Context ctx)
      : rw_(std::move(rw)),
        timeout_(timeout),
        idle_(std::move(idle)),
        up_only_(up_only),
        ctx_(std::move(ctx)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override { return rw_->SetReadDeadline(t); }
  const std::shared_ptr<buf::DdlReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<buf::DdlReaderWriter> rw_;
  const i::TimeoutSetting* timeout_;
  std::shared_ptr<signal::ActivityChecker> idle_;
  bool up_only_;
  Context ctx_;
};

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

class StatsReaderWriter final : public buf::ReaderWriter {
 public:
  StatsReaderWriter(std::shared_ptr<buf::ReaderWriter> rw, std::shared_ptr<session::UpCounter> up,
                    std::shared_ptr<session::DownCounter> down,
                    std::shared_ptr<ActiveTime> active = nullptr)
      : rw_(std::move(rw)),
        up_(std::move(up)),
        down_(std::move(down)),
        active_(std::move(active)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }
  const std::shared_ptr<buf::ReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<buf::ReaderWriter> rw_;
  std::shared_ptr<session::UpCounter> up_;
  std::shared_ptr<session::DownCounter> down_;
  std::shared_ptr<ActiveTime> active_;
};

class StatsDeadlineRW final : public buf::DdlReaderWriter {
 public:
  StatsDeadlineRW(std::shared_ptr<buf::DdlReaderWriter> rw, std::shared_ptr<session::UpCounter> up,
                  std::shared_ptr<session::DownCounter> down,
                  std::shared_ptr<ActiveTime> active = nullptr)
      : rw_(std::move(rw)),
        up_(std::move(up)),
        down_(std::move(down)),
        active_(std::move(active)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return rw_->SetReadDeadline(t); }
  const std::shared_ptr<buf::DdlReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<buf::DdlReaderWriter> rw_;
  std::shared_ptr<session::UpCounter> up_;
  std::shared_ptr<session::DownCounter> down_;
  std::shared_ptr<ActiveTime> active_;
};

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

// A stream that takes a read deadline gets TimeoutDeadlineRW, another stream TimeoutReaderWriter,
// a packet session TimeoutPacketConn.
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
