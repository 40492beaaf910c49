#pragma once

// The AnyTLS client: carries flows and UDP sessions as streams of a few long-lived, authenticated
// connections to one server (as a rule over TLS, which the handler's dialer adds). UDP goes as UDP
// over TCP to the reserved domain: connect mode for UDP flows, packet mode for packet sessions.
//
// The client owns its session pool: closing the client (or dropping it) closes every session and
// stops the idle check. The padding scheme starts as the default and follows the server's updates;
// each new connection and session takes the scheme current when it is made.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/handler.h"
#include "proxy/anytls/outbound_config.h"
#include "proxy/anytls/padding.h"
#include "proxy/anytls/session.h"

namespace quarl::anytls {

// Address, PortPicker, Password, IdleSessionCheckInterval, IdleSessionTimeout, MinIdleSession,
// DisableReuse, Dialer.
using ClientConfig = OutboundSettings;

// What a configured 0 stands for.
inline constexpr clock::Duration kDefaultIdleSessionCheckInterval = std::chrono::seconds(30);
inline constexpr clock::Duration kDefaultIdleSessionTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultMinIdleSession = 5;

using Secret = std::array<uint8_t, 32>;

// The pool settings of a configuration, its zeros replaced by the defaults.
PoolSettings PoolSettingsOf(const ClientConfig& config);
// SHA-256 of the password's bytes.
Secret SecretOf(std::string_view password);
// The first bytes of every new connection: the secret, the padding length of write 0 under
// `scheme` as 2 bytes big-endian, and that many zeros.
buf::Buffer AuthenticationMessage(const Secret& secret, const PaddingScheme& scheme);

class Client final : public i::Handler, public common::Closable {
 public:
  explicit Client(ClientConfig config);
  ~Client() override;

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  // Closes every session and stops the idle check.
  Error Close() override;

  // A new authenticated connection to the server: the pool's dial function.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> createOutboundConnection(Context ctx);

  const ClientConfig& Config() const noexcept { return config_; }
  const Secret& GetSecret() const noexcept { return secret_; }
  std::shared_ptr<const PaddingScheme> Padding() const { return padding_->Load(); }
  SessionClient& Sessions() noexcept { return *session_client_; }

 private:
  const ClientConfig config_;
  const Secret secret_;
  const std::shared_ptr<PaddingHolder> padding_;
  std::shared_ptr<SessionClient> session_client_;
};

// Cannot fail.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace quarl::anytls
