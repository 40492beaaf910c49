#pragma once

// The Hysteria 2 server as a proxy inbound: one server on each UDP socket of every listen address
// and port (Salamander under QUIC when the settings name a password), the users by their secret,
// optional per-user byte counts, and the connection events as DEBUG lines that name the user's
// id, never its secret.
//
// Threads: each socket and its server live on one session loop; the roles are called from those
// loops at once, so the users and the client table are locked (users before clients). Start runs
// on the core (StartAsync) or posts there; Close runs each server's close on its loop and, off
// the core, waits for it, so that the ports are free when it returns.
// Ownership: the inbound owns its servers; the owner holds the inbound.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/lifecycle.h"
#include "common/task/task.h"
#include "hysteria/core/server/server.h"
#include "i/realm_status.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "proxy/hysteria/realm_config.h"

namespace quarl::i {
class Handler;
class UnauthorizedReport;
class User;
}  // namespace quarl::i

namespace quarl::realm {
class HttpTransport;
class ServerRuntime;
}  // namespace quarl::realm

namespace quarl::hysteria {

struct InboundConfig {
  kivo::proxy::hysteria::Hysteria2ServerConfig settings;
  // Hosts, each optionally "udp4:" or "udp6:" first; none: every interface.
  std::vector<std::string> addresses;
  std::vector<uint16_t> ports;
  std::string tag;
  std::shared_ptr<i::UnauthorizedReport> on_unauthorized;
  std::shared_ptr<i::Handler> handler;
  // A realm address: the inbound then serves one socket registered with the rendezvous server
  // instead of its addresses and ports. `realm.realm_addr` is used when this is empty.
  std::string realm_addr;
  RealmConfig realm;
  // The rendezvous requests' HTTP exchange; none: a direct connection.
  std::shared_ptr<realm::HttpTransport> realm_transport;
  bool stats_user = false;
  task::Executor ex;
  Context base;
};

// The socket address of one host and port: a host with a colon in brackets, an empty host as
// ":PORT"; and the network of its prefix ("udp4:", "udp6:", else "udp").
struct ListenAddress {
  std::string network;
  std::string host;
  std::string address;
};
std::vector<ListenAddress> ListenAddresses(const std::vector<std::string>& addresses,
                                           const std::vector<uint16_t>& ports);

// The server configuration the settings give, without its socket and roles.
Result<hysteria2::server::Config> ServerConfigOf(
    const kivo::proxy::hysteria::Hysteria2ServerConfig& settings);

class Inbound final : public common::Runnable,
                      public hysteria2::server::Authenticator,
                      public hysteria2::server::EventLogger,
                      public hysteria2::server::TrafficLogger,
                      public i::RealmStatusReporter,
                      public std::enable_shared_from_this<Inbound> {
 public:
  explicit Inbound(InboundConfig c) : c_(std::move(c)) {}
  ~Inbound() override;

  const std::string& Tag() const { return c_.tag; }
  Error AddUser(std::shared_ptr<const i::User> user);
  Error RemoveUser(std::shared_ptr<const i::User> user);
  void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report);

  Error Start() override;
  boost::asio::awaitable<Error> StartAsync();
  Error Close() override;
  // Servers running now, for tests.
  size_t Servers() const;
  // Local addresses of the sockets, in start order.
  std::vector<net::Destination> LocalAddresses() const;

  // Authenticator.
  std::shared_ptr<const i::User> Authenticate(const net::Destination& remote, std::string_view auth,
                                              uint64_t rx) override;
  // EventLogger.
  void Connect(const net::Destination& remote, const i::User& user, uint64_t tx) override;
  void Disconnect(const net::Destination& remote, const i::User& user, const Error& err) override;
  void TCPRequest(const net::Destination& remote, const i::User& user,
                  std::string_view req_addr) override;
  void TCPError(const net::Destination& remote, const i::User& user, std::string_view req_addr,
                const Error& err) override;
  void UDPRequest(const net::Destination& remote, const i::User& user, uint32_t session,
                  std::string_view req_addr) override;
  void UDPError(const net::Destination& remote, const i::User& user, uint32_t session,
                const Error& err) override;
  // TrafficLogger.
  bool LogTraffic(const i::User& user, uint64_t tx, uint64_t rx) override;
  void LogOnlineState(const i::User&, bool) override {}
  void TraceStream(int64_t, const hysteria2::server::StreamStats&) override {}
  void UntraceStream(int64_t) override {}

  // Adds sent bytes to the counter of the user connected from `to`.
  void CountSent(const net::Destination& to, size_t n);

  // Realm mode: registered, the realm id, the advertised addresses and the punched peers that
  // are connected now; all empty before the realm server has started.
  i::RealmStatus GetRealmStatus() const override;

 private:
  struct Running {
    std::shared_ptr<hysteria2::server::Server> server;
    task::Executor loop;
    net::Destination local;
    std::thread::id thread;  // the thread that made it on its loop
  };

  InboundConfig c_;
  mutable std::mutex mu_;  // guards servers_ and closed_
  std::vector<Running> servers_;
  bool closed_ = false;
  std::shared_mutex users_mu_;
  std::map<std::string, std::shared_ptr<const i::User>> users_;
  std::shared_ptr<i::UnauthorizedReport> report_;
  // One attempt to bring the realm server up; the loop retries with a growing pause.
  static boost::asio::awaitable<void> RealmStartLoop(std::weak_ptr<Inbound> weak, Context ctx,
                                                     std::string realm_text, task::Executor loop);
  static boost::asio::awaitable<Error> StartRealmServer(std::shared_ptr<Inbound> self, Context ctx,
                                                        std::string realm_text,
                                                        task::Executor loop);

  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> clients_;
  // Sources of connected clients in realm mode, matched against the punched peers.
  std::set<std::string> realm_sources_;
  // The realm address text; empty outside realm mode.
  const std::string realm_text_ = !c_.realm_addr.empty() ? c_.realm_addr : c_.realm.realm_addr;
  // Under mu_: the realm start's cancel, and the runtimes to close with the inbound (the last
  // one reports the status).
  context::CancelFunc realm_cancel_;
  struct RealmRunning {
    std::shared_ptr<realm::ServerRuntime> runtime;
    task::Executor loop;
    std::thread::id thread;  // the thread that started it on its loop
  };
  std::vector<RealmRunning> realm_runtimes_;
};

}  // namespace quarl::hysteria
