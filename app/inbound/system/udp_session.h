#pragma once

// UDP sessions of the system-stack TUN inbound, one per application source address and port. The
// first datagram's destination port decides the kind, for the session's whole life: 443 makes a
// symmetric session (a stream to that one peer, for QUIC), any other port a full-cone session (a
// packet session whose replies may come from any remote). Neither ever makes the UDP task wait: a
// full-cone session queues at most 64 datagrams and refuses more; a symmetric one holds at most
// 256 KiB and drops what does not fit.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/pipe/pipe.h"
#include "common/sync/wait_queue.h"
#include "common/udp/packet.h"

namespace quarl::system {

// Where sessions send replies (the inbound, which writes them into the TUN).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Error WriteResponse(udp::Packet p) = 0;
};

class UdpSession {
 public:
  virtual ~UdpSession() = default;
  virtual void Close() = 0;
  virtual const Context& Ctx() const = 0;
  // Hands one datagram from the application to the session; never waits for room.
  virtual boost::asio::awaitable<Error> Dispatch(udp::Packet p) = 0;
  virtual const net::Destination& Src() const = 0;
};

class FullConeSession final : public UdpSession, public udp::PacketReaderWriter {
 public:
  static constexpr size_t kQueue = 64;
  FullConeSession(Context ctx, context::CancelFunc cancel, net::Destination src,
                  std::weak_ptr<ResponseWriter> out)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        src_(std::move(src)),
        out_(std::move(out)) {}
  ~FullConeSession() override { Close(); }

  void Close() override;
  const Context& Ctx() const override { return ctx_; }
  // "session is closed", "request channel is full".
  boost::asio::awaitable<Error> Dispatch(udp::Packet p) override {
    co_return TryDispatch(std::move(p));
  }
  Error TryDispatch(udp::Packet p);
  const net::Destination& Src() const override { return src_; }

  // The next queued datagram; ErrClosed() once closed and empty.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // A reply: its target becomes the session's source; its source is the remote that answered.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;

 private:
  Context ctx_;
  context::CancelFunc cancel_;
  net::Destination src_;
  std::weak_ptr<ResponseWriter> out_;
  sync::WaitQueue waiters_;  // its lock guards the fields below
  std::deque<udp::Packet> queue_;
  bool closed_ = false;
};

class SymmetricSession final : public UdpSession, public buf::DdlReaderWriter {
 public:
  static constexpr int32_t kPipeLimit = 262144;
  SymmetricSession(Context ctx, context::CancelFunc cancel, net::Destination src,
                   net::Destination dst, std::weak_ptr<ResponseWriter> out)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        src_(std::move(src)),
        dst_(std::move(dst)),
        out_(std::move(out)),
        pipe_(kPipeLimit, true) {}
  ~SymmetricSession() override { Close(); }

  void Close() override;
  const Context& Ctx() const override { return ctx_; }
  // The datagram's data alone goes into the pipe (the addresses are the session's).
  boost::asio::awaitable<Error> Dispatch(udp::Packet p) override;
  const net::Destination& Src() const override { return src_; }

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Each buffer goes back as one datagram from the session's first destination.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    pipe_.SetReadDeadline(t);
    return {};
  }

 private:
  Context ctx_;
  context::CancelFunc cancel_;
  net::Destination src_;
  net::Destination dst_;
  std::weak_ptr<ResponseWriter> out_;
  pipe::Pipe pipe_;
};

class SessionManager {
 public:
  void Add(const net::Destination& src, std::shared_ptr<UdpSession> s);
  std::shared_ptr<UdpSession> Get(const net::Destination& src) const;
  // Removes and closes the source's session, when it is still `s` (null: whatever is there).
  void CloseAndRemove(const net::Destination& src, const UdpSession* s = nullptr);
  void Close();
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<net::Destination, std::shared_ptr<UdpSession>> sessions_;
};

}  // namespace quarl::system
