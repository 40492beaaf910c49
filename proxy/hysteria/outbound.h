#pragma once

// The Hysteria 2 outbound of one node: a pool of client connections to it, each on a UDP socket
// of its own (Salamander under QUIC when a password is set) whose receive activity feeds the
// pool's window.
//
// Loops: the pool and every connection in it, with all their streams, live on one loop — the loop
// of the first flow. Flows that arrive on other worker loops relay there and hand each stream
// operation over to the pool's loop.
//
// Ownership: the manager owns the outbound, the outbound owns the pool. `Close` (or the last
// reference going) closes every pooled connection and its timers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "hysteria/core/hysteria2/pool.h"
#include "i/handler.h"
#include "proxy/hysteria/errors.h"
#include "proxy/hysteria/outbound_config.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::tls13 {
struct ClientConfig;
}  // namespace quarl::tls13

namespace quarl::hysteria {

// A socket that records, in Unix seconds, when it last received a datagram.
class ActivityConn final : public quic::endpoint::PacketConn {
 public:
  ActivityConn(std::shared_ptr<quic::endpoint::PacketConn> inner,
               std::shared_ptr<std::atomic<int64_t>> last_read)
      : inner_(std::move(inner)), last_read_(std::move(last_read)) {}
  boost::asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes buf,
                                                  quic::endpoint::PeerAddress& from) override;
  // The socket's own batches: a wrapper without them would take and send one datagram per
  // system call.
  boost::asio::awaitable<Result<size_t>> ReadBatch(
      std::span<const quic::wire::MutableBytes> bufs, std::span<size_t> lens,
      std::span<quic::endpoint::PeerAddress> from) override;
  boost::asio::awaitable<Error> WriteTo(quic::wire::Bytes data,
                                        const quic::endpoint::PeerAddress& to) override {
    return inner_->WriteTo(data, to);
  }
  boost::asio::awaitable<Error> WriteBatch(std::span<const quic::wire::Bytes> datagrams,
                                           const quic::endpoint::PeerAddress& to) override {
    return inner_->WriteBatch(datagrams, to);
  }
  void Close() override { inner_->Close(); }
  bool Segmenting() const override { return inner_->Segmenting(); }
  uint64_t SegmentedSends() const override { return inner_->SegmentedSends(); }
  quic::endpoint::PeerAddress LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  std::shared_ptr<quic::endpoint::PacketConn> inner_;
  std::shared_ptr<std::atomic<int64_t>> last_read_;
};

class HysClient final : public i::Outbound, public std::enable_shared_from_this<HysClient> {
 public:
  // The TLS settings are checked here; a bad root certificate fails.
  static Result<std::shared_ptr<HysClient>> New(OutboundSettings settings);
  ~HysClient() override;

  const std::string& Tag() const override { return s_.tag; }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  // Closes every pooled connection; later flows fail.
  void Close();

  // The pool, once the first flow made it; for tests.
  std::shared_ptr<hysteria2::Pool> PoolForTest();

 private:
  HysClient(OutboundSettings s, std::shared_ptr<const tls13::ClientConfig> tls)
      : s_(std::move(s)), tls_(std::move(tls)) {}
  // The pool, made on the calling loop the first time.
  std::shared_ptr<hysteria2::Pool> PoolOn(const boost::asio::any_io_executor& ex);
  static boost::asio::awaitable<Result<hysteria2::Pool::Made>> MakeConnection(
      std::weak_ptr<HysClient> self, uint32_t id);
  // A connection over a socket punched through to the realm's server.
  static boost::asio::awaitable<Result<hysteria2::Pool::Made>> MakeRealmConnection(
      std::shared_ptr<HysClient> self, uint32_t id);
  hysteria2::Config ConnectionConfig() const;

  const OutboundSettings s_;
  const std::shared_ptr<const tls13::ClientConfig> tls_;
  std::mutex mu_;
  std::shared_ptr<hysteria2::Pool> pool_;
  bool closed_ = false;
};

}  // namespace quarl::hysteria
