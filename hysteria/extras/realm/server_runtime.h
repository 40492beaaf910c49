#pragma once

// The companion of a realm server: it keeps the server's UDP socket findable through the
// rendezvous server. It registers the socket's public addresses, keeps the registration alive with
// heartbeats, listens for punch events and answers them, and registers again when the session is
// lost, pausing 1, 2, 4 ... 32 seconds between failed attempts. It owns nothing of QUIC and runs
// beside the QUIC server on the same (shared) socket.
//
// Ownership: the inbound holds the runtime; the runtime's tasks hold it too until its context
// ends, which Close brings about. Close deregisters the last session once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "hysteria/extras/realm/addr.h"
#include "hysteria/extras/realm/client.h"
#include "hysteria/extras/realm/discover.h"
#include "hysteria/extras/realm/port_map.h"
#include "hysteria/extras/realm/punch.h"
#include "hysteria/extras/realm/punch_conn.h"

namespace quarl::realm {

struct ServerRuntimeConfig {
  std::vector<std::string> stun_servers;  // after the address's "stun" parameters
  clock::Duration stun_timeout{};         // 0: 4 seconds
  clock::Duration punch_timeout{};        // 0: 10 seconds
  clock::Duration heartbeat_interval{};   // 0: half the session's lifetime
  clock::Duration request_timeout{};      // 0: 10 seconds, each rendezvous request
  bool insecure = false;                  // do not verify the rendezvous server's certificate
  bool port_mapping = false;              // map the socket's port on the local gateway
  PortMapConfig port_map;
  // The NAT-PMP gateway to ask instead of the default route's (a gateway of its own).
  std::optional<boost::asio::ip::address_v4> natpmp_gateway;
  StunResolver resolver;
};

class ServerRuntime : public std::enable_shared_from_this<ServerRuntime> {
 public:
  struct Session {
    std::string id;
    int64_t ttl = 0;
  };

  // Registers once before returning. Errors: "failed to create realm client: %w", "failed to
  // refresh addrs: %w", "failed to register: %w". `conn` must not be read by anyone yet. No
  // transport: a direct connection (NewDirectHttpTransport with `insecure`).
  static boost::asio::awaitable<Result<std::shared_ptr<ServerRuntime>>> Start(
      Context parent, Addr addr, std::shared_ptr<PunchPacketConn> conn, AddrFamily family,
      ServerRuntimeConfig config, std::shared_ptr<HttpTransport> transport);

  // Ends every task and deregisters the last session (one DELETE, limited to 2 seconds); the
  // deregistration's error. Later calls do nothing.
  boost::asio::awaitable<Error> Close();

  Session CurrentSession() const;
  // Registered with the rendezvous server now: from the first registration on, also while a lost
  // session is being registered again, but no longer once the server refused a registration.
  bool Registered() const;
  // The addresses advertised now, as texts.
  std::vector<std::string> CurrentAddrs() const;
  const std::string& RealmID() const { return addr_.realm_id; }
  // The punched peers among `connected` (source addresses of live QUIC connections, unmapped);
  // forgets punched peers that are not connected.
  int ActivePunchedPeers(const std::set<UdpAddr>& connected);
  void AddPunchedPeer(const UdpAddr& peer);

  ServerRuntime(Addr addr, std::shared_ptr<PunchPacketConn> conn, AddrFamily family,
                ServerRuntimeConfig config, Client client);

 private:
  static boost::asio::awaitable<void> Run(std::shared_ptr<ServerRuntime> self, Session session);
  static boost::asio::awaitable<void> MapLoop(std::shared_ptr<ServerRuntime> self,
                                              std::shared_ptr<PortMapper> mapper);
  // A mapping of the socket's port, or none when mapping fails (the realm goes on without it).
  boost::asio::awaitable<std::shared_ptr<PortMapper>> StartMapping();
  static boost::asio::awaitable<Error> RunSession(std::shared_ptr<ServerRuntime> self,
                                                  Session session);
  struct SessionEnd;
  static boost::asio::awaitable<Error> HeartbeatLoop(std::shared_ptr<ServerRuntime> self,
                                                     Context ctx, std::shared_ptr<SessionEnd> end,
                                                     Session session);
  static boost::asio::awaitable<Error> EventsLoop(std::shared_ptr<ServerRuntime> self, Context ctx,
                                                  std::shared_ptr<SessionEnd> end, Session session);
  static boost::asio::awaitable<void> Respond(std::shared_ptr<ServerRuntime> self, Context ctx,
                                              std::string session_id, PunchEvent event);
  boost::asio::awaitable<Session> RegisterWithBackoff();
  boost::asio::awaitable<Result<Session>> Register(Context ctx);
  // A STUN refresh through the shared socket; the advertised addresses.
  boost::asio::awaitable<Result<std::vector<UdpAddr>>> Refresh(Context ctx, bool direct);
  std::vector<UdpAddr> Advertised() const;
  clock::Duration SessionLifetime(const Session& s) const;

  const Addr addr_;
  const std::shared_ptr<PunchPacketConn> conn_;
  const AddrFamily family_;
  const ServerRuntimeConfig config_;
  const Client client_;
  std::vector<std::string> stun_servers_;
  std::shared_ptr<ServerPuncher> puncher_;
  // Set once at start, before any task runs; its own lock guards its address.
  std::shared_ptr<PortMapper> mapper_;
  Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex mu_;  // session, addresses and the refresh time; never held across a wait
  Session session_;
  bool registered_ = false;
  bool closed_ = false;
  std::vector<UdpAddr> addrs_;
  clock::TimePoint refreshed_{};

  std::mutex peers_mu_;
  std::set<UdpAddr> punched_;
};

}  // namespace quarl::realm
