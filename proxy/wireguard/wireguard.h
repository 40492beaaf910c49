#pragma once

// The WireGuard outbound: carries each flow and UDP session through a WireGuard tunnel, built on
// the first flow and then shared by all flows of the handler. The tunnel's connections to flow
// destinations are connections of the tunnel device; its encrypted datagrams go through the bind,
// which reaches the peers through the handler's dialer.
//
// Threads: the tunnel and its WireGuard device live on the loop of the flow that built them;
// flows on other loops use the tunnel's stack, which takes its own lock. Building and tearing
// down are exclusive (an awaitable lock, never held by a thread across a wait).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/sync/wait_queue.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/handler.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "proxy/wireguard/bind.h"
#include "proxy/wireguard/tunnel.h"
#include "transport/domain/domain.h"

namespace quarl::wireguard {

struct HandlerSettings {
  std::string Name;
  std::shared_ptr<kivo::proxy::wireguard::DeviceConfig> Conf;
  std::shared_ptr<i::IPResolver> DnsForRequestAddress;
  std::shared_ptr<i::IPResolver> DnsForEndpoint;
  domain::DomainStrategy Strategy{};
  std::shared_ptr<i::Dialer> Dialer;
};

// A key of 64 characters unchanged; otherwise, one trailing "=" dropped, unpadded base64 (the
// standard alphabet when the rest holds "+" or "/", else the URL-safe one) to lower-case hex, or
// the key without that "=" when it does not decode.
std::string NormalizeKey(std::string key);
// The interface addresses: bare, or with a prefix of the full length ("interface address subnet
// should be /32 for IPv4 and /128 for IPv6").
Result<std::vector<net::Address>> parseEndpoints(const kivo::proxy::wireguard::DeviceConfig& conf);

class Handler final : public i::Outbound, public std::enable_shared_from_this<Handler> {
 public:
  ~Handler() override;
  const std::string& Tag() const override { return settings_.Name; }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  Error Close();

  // The configuration text of the device.
  boost::asio::awaitable<std::string> createIPCRequest();
  const HandlerSettings& Settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<Handler>> New(HandlerSettings settings);
  Handler(HandlerSettings settings, std::vector<net::Address> endpoints);
  boost::asio::awaitable<Error> processWireGuard(std::shared_ptr<i::Dialer> dialer);
  boost::asio::awaitable<Error> makeVirtualTun(std::shared_ptr<NetBindClient> bind);
  std::shared_ptr<Tunnel> Net();

  HandlerSettings settings_;
  std::vector<net::Address> endpoints_;
  bool has_ipv4_ = false, has_ipv6_ = false;
  Context ctx_;
  context::CancelFunc cancel_;
  // wgLock: its lock guards the fields below; `building` is held across a build's waits.
  sync::WaitQueue wg_;
  bool building_ = false;
  bool closed_ = false;
  std::shared_ptr<Tunnel> net_;
  std::shared_ptr<NetBindClient> bind_;
  std::mt19937 pick_{std::random_device{}()};
};

// Normalises the keys of `settings.Conf` in place, fills the defaults and makes the handler; the
// only errors are those of parseEndpoints.
Result<std::shared_ptr<Handler>> New(HandlerSettings settings);

}  // namespace quarl::wireguard
