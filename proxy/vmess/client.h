#pragma once

// The VMess client of one node: each TCP flow, UDP flow and multiplexed stream is one connection
// to a VMess server with a session of its own (encoding.h). The client keeps no state beyond its
// server picker, which grows when a server announces another one (switch account) and drops that
// entry again when it expires.
//
// Ownership: the client is shared by every flow of its node. HandleFlow owns its connection and
// closes it when it returns; ProxyDial's and Dial's connections belong to their callers. UDP
// sessions go through a packet connection made by the maker in the settings (the dispatcher that
// runs one flow per target through this client); a client without it refuses UDP sessions.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/headers.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/dial.h"
#include "i/handler.h"
#include "proxy/vmess/aead.h"

namespace quarl::protocol {
class ServerPicker;
class ServerSpec;
}  // namespace quarl::protocol

namespace quarl::vmess {

class ClientSession;
class MemoryAccount;

// The process-wide settings of the environment.
struct EnvSettings {
  bool aead_disabled =
      false;             // "d2ave.aead.disabled" is "true": every session uses the legacy header
  bool padding = false;  // "d2ave.padding" is set: global padding for every masked security
};
// Reads the settings through `getenv` (each name, else its normalised name).
EnvSettings ReadEnvSettings(const std::function<const char*(const char*)>& getenv);
// The process's settings, read once; the first read logs a WARN when the legacy header is forced.
const EnvSettings& ProcessEnvSettings();

// The security and option bits a request goes out with for an account's security.
struct RequestSecurity {
  protocol::SecurityType security;
  protocol::Bitmask option;
};
RequestSecurity RequestOptions(protocol::SecurityType account_security, bool authenticated_length,
                               bool padding_setting);

// Packet connection over a flow handler (one flow per target), made for each UDP session.
using PacketConnMaker = std::function<std::shared_ptr<udp::UdpConn>(
    task::Executor ex, Context ctx, std::shared_ptr<i::FlowHandler> handler)>;

struct ClientSettings {
  std::shared_ptr<protocol::ServerPicker> server_picker;
  std::shared_ptr<i::Dialer> dialer;
  PacketConnMaker packet_conn;
  // Where sessions take randomness and time (tests fix them).
  Entropy entropy = DefaultEntropy();
  // The environment's settings; unset: the process's.
  std::optional<EnvSettings> env;
};

// How long the request waits for the first data, so that header and data leave in one write.
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(10);

class Client final : public i::Handler,
                     public i::ProxyDialer,
                     public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientSettings settings);

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  boost::asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) override;
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst);
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialWithInitialData(
      Context ctx, net::Destination dst, std::span<const std::byte> initial);
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context ctx,
                                                                             net::Destination dst);

  // Adds the server a response announced, with the node's own security, valid for its minutes.
  // `server` stands in for an announcement without host.
  void HandleSwitchAccount(const protocol::CommandSwitchAccount& c, const net::Destination& server,
                           protocol::SecurityType security);
  // What a response header carried, handled.
  void HandleCommand(const protocol::ResponseHeader& header, const net::Destination& server,
                     const protocol::RequestHeader& request);

  // A connection's request and session.
  struct Prepared {
    protocol::RequestHeader request;
    std::shared_ptr<ClientSession> session;
  };
  Result<Prepared> Prepare(const net::Destination& dst,
                           const std::shared_ptr<const protocol::Account>& account) const;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialPicked(
      const Context& ctx, std::shared_ptr<protocol::ServerSpec>& server);

  const ClientSettings settings_;
  const EnvSettings env_;
};

}  // namespace quarl::vmess
