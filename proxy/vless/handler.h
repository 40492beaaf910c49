#pragma once

// The VLESS client. It holds only settings; every flow or packet session dials its own connection
// to the server, writes the request header, and relays in two tasks until both directions end.
// With the flow "xtls-rprx-vision" the first packets of the inner TLS are padded, and once the
// inner TLS carries application data both directions move to the raw socket beneath the outer
// TLS. UDP sessions travel as XUDP frames inside one connection.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "i/user.h"
#include "proxy/vless/account.h"

namespace quarl::vless {

struct ClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> server_picker;
  std::shared_ptr<const MemoryAccount> account;
  // None: no uplink-only and downlink-only time-outs, and the default idle time-out.
  const i::TimeoutSetting* timeout_setting = nullptr;
  std::shared_ptr<i::Dialer> dialer;
};

// The idle time-out when no policy is given.
inline constexpr clock::Duration kDefaultTcpIdle = std::chrono::seconds(300);
// How long the request waits for the first data so that header and data leave together.
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(500);
// An activity checker's time-out while the kernel splices (no activity is marked meanwhile).
inline constexpr clock::Duration kSpliceTimeout = std::chrono::hours(8);

class Handler final : public i::Handler {
 public:
  explicit Handler(ClientSettings settings) : settings_(std::move(settings)) {}

  // "failed to find an available destination, %w"; "XTLS only supports TLS and REALITY directly
  // for now."; "XTLS rejected QUIC traffic"; "connection ends: %w" around a relay failure.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // The whole session as XUDP inside one connection. "failed to dial, %w"; "XTLS rejected QUIC
  // traffic" for "xtls-rprx-vision-udp443" to port 443.
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

  const ClientSettings& Settings() const noexcept { return settings_; }

 private:
  // Without Vision, a session whose first target is port 53 or 443: each target of the session
  // becomes a flow of its own through HandleFlow (command 2 for ports 53 and 443, XUDP otherwise).
  boost::asio::awaitable<Error> DispatchPackets(Context ctx, i::PacketStreamPtr rw);

  const ClientSettings settings_;
};

}  // namespace quarl::vless
