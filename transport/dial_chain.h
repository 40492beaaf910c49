#pragma once

// The layers of the stream dialer below the transport protocol: pinning sockets to the host's
// default interface, resolving domains through the core's resolver and racing the addresses, and
// the split of UDP destinations away from the transport protocol.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "i/dial.h"
#include "i/dns.h"
#include "i/netmon.h"
#include "transport/domain/domain.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// The delay between the starts of two raced addresses.
inline constexpr clock::Duration kHappyEyeballsDelay = std::chrono::milliseconds(250);

// Pins every socket to the interface the tracker reports as default. The current setting follows
// the tracker lazily: it is compared, and replaced by a new copy, at the start of every dial and
// packet listen. 127.0.0.1 and ::1 are never pinned.
class BindToDefaultNICDialer final : public i::DialerListener {
 public:
  BindToDefaultNICDialer(std::shared_ptr<const SocketSetting> setting,
                         std::shared_ptr<i::DefaultInterfaceInfo> tracker)
      : setting_(std::move(setting)), tracker_(std::move(tracker)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;

  // The setting the next dial starts from.
  std::shared_ptr<const SocketSetting> Current() const;

 private:
  // Loads the current setting and replaces it when the tracker's answers differ from it.
  std::shared_ptr<const SocketSetting> Refresh();

  mutable std::mutex mu_;
  std::shared_ptr<const SocketSetting> setting_;
  const std::shared_ptr<i::DefaultInterfaceInfo> tracker_;
};

// Resolves domain destinations with the core's resolver by `strategy` and races the addresses
// over `inner`; a domain that resolves to nothing goes to `inner` as it is.
class ResolveDomainDialer final : public i::DialerListener {
 public:
  ResolveDomainDialer(std::shared_ptr<i::DialerListener> inner, std::shared_ptr<i::IPResolver> dns,
                      std::shared_ptr<i::DefaultInterfaceInfo> tracker,
                      domain::DomainStrategy strategy)
      : inner_(std::move(inner)),
        dns_(std::move(dns)),
        tracker_(std::move(tracker)),
        strategy_(strategy) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  std::shared_ptr<i::DialerListener> inner_;
  std::shared_ptr<i::IPResolver> dns_;
  std::shared_ptr<i::DefaultInterfaceInfo> tracker_;  // may be null: IPv6 support unknown
  domain::DomainStrategy strategy_;
};

// Dials the addresses (all with `port` and `network`) over `inner`, the one at position i starting
// i × kHappyEyeballsDelay after the race began; the first connection wins and the others are
// aborted. Every address failing gives their "dial <addr>: <error>" texts joined one per line; the
// end of `ctx` gives its error after the failures so far.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialHappyEyeballs(
    Context ctx, std::vector<net::Address> ips, net::Port port, net::Network network,
    std::shared_ptr<i::Dialer> inner);

// UDP destinations go to the socket dialer (no transport, no security); the rest to the protocol
// dialer.
class UdpDialer final : public i::Dialer {
 public:
  UdpDialer(std::shared_ptr<i::Dialer> protocol, std::shared_ptr<i::Dialer> socket)
      : protocol_(std::move(protocol)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    if (dst.network == net::Network::UDP) return socket_->Dial(std::move(ctx), std::move(dst));
    return protocol_->Dial(std::move(ctx), std::move(dst));
  }

 private:
  std::shared_ptr<i::Dialer> protocol_;
  std::shared_ptr<i::Dialer> socket_;
};

}  // namespace quarl::transport
