#pragma once

// The client connection's view of our QUIC layer: a stream of a QUIC session as a `QuicStream`,
// and the session as the host the congestion installers replace the controller on.
//
// Both hold the session: they are used on its loop only, like the session itself.

#include <cstdint>
#include <memory>

#include "hysteria/core/cc/cc.h"
#include "hysteria/core/hysteria2/client.h"
#include "transport/quic/endpoint/session.h"

namespace quarl::hysteria2 {

class SessionStream final : public QuicStream {
 public:
  explicit SessionStream(std::shared_ptr<quic::endpoint::Stream> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  boost::asio::awaitable<Error> Write(std::span<const uint8_t> data) override;
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override { return s_->Close(); }
  void SetReadDeadline(clock::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(clock::TimePoint t) override { s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<quic::endpoint::Stream> s_;
};

class SessionControllerHost final : public cc::ControllerHost {
 public:
  // `remote_is_udp`: the connection runs on a plain UDP path (not a relayed one);
  // `initial_packet_size`: the configured size, 0 for none.
  SessionControllerHost(std::shared_ptr<quic::endpoint::Session> s, bool remote_is_udp,
                        congestion::ByteCount initial_packet_size)
      : s_(std::move(s)),
        remote_is_udp_(remote_is_udp),
        initial_packet_size_(initial_packet_size) {}
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    s_->SetController(std::move(c));
  }
  bool RemoteIsUdp() const override { return remote_is_udp_; }
  congestion::ByteCount InitialPacketSize() const override { return initial_packet_size_; }

 private:
  std::shared_ptr<quic::endpoint::Session> s_;
  bool remote_is_udp_;
  congestion::ByteCount initial_packet_size_;
};

// Opens a bidirectional stream without waiting at the peer's limit.
boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenSessionStream(
    std::shared_ptr<quic::endpoint::Session> s);
// Whether `err` is the stream limit of our QUIC layer.
bool IsSessionStreamLimit(const Error& err);

}  // namespace quarl::hysteria2
