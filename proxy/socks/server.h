#pragma once

// The inbound SOCKS 4, 4a and 5 server of the local proxy ports. It runs inside a proxy inbound as
// a ProxyServer (TCP connections and, with UDP enabled, the datagram sessions of the same port)
// and as a FallbackProxyServer (a connection whose handshake fails goes back with every byte read,
// for the next server on the port). Accepted requests go to the dispatcher as flows and packet
// sessions.
//
// UDP associations are bound to their client: while a UDP ASSOCIATE control connection is open,
// only datagram sessions from its client's IP, and from the port the client announced in the
// request (or, when it announced port 0, from the first port that sends), are served; all others
// are dropped and counted: a DEBUG line each, and at most one summary line a minute above DEBUG,
// so that whoever can reach the port cannot fill the log. A session ends when its association's
// control connection closes.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "i/user.h"
#include "proxy/server.h"

namespace quarl::socks {

enum class AuthType { NO_AUTH = 0, PASSWORD = 1 };

struct ServerOptions {
  // The reply address of UDP ASSOCIATE; the empty address when none is configured.
  net::Address address;
  bool udp_enabled = false;
  AuthType auth_type = AuthType::NO_AUTH;
};

class Server final : public proxy::FallbackProxyServer,
                     public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOptions options, std::shared_ptr<const i::TimeoutSetting> policy,
         std::shared_ptr<i::Handler> handler);

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Error> Process(Context ctx, proxy::ConnPtr conn) override;
  boost::asio::awaitable<proxy::FallbackResult> FallbackProcess(Context ctx,
                                                                proxy::ConnPtr conn) override;

  void AddUser(std::shared_ptr<const i::User> user);
  void RemoveUser(const i::User& user);
  // The user of that name whose secret equals the password byte for byte, or null.
  std::shared_ptr<const i::User> GetUser(std::string_view name, std::string_view password) const;

  bool PasswordRequired() const { return options_.auth_type == AuthType::PASSWORD; }
  bool UdpEnabled() const { return options_.udp_enabled; }
  const net::Address& UdpReplyAddress() const { return options_.address; }

  // Logs the warning for a listener reachable beyond loopback without authentication; the
  // inbound calls it when it starts listening on `listen`.
  void WarnIfOpen(const net::Address& listen) const;

  // Opens an association for datagram sessions from `ip` (and `announced` unless 0); it stays open
  // until the returned handle is dropped. The handle holds the server weakly: dropped after the
  // server is gone, it does nothing. (A server not owned by a shared_ptr keeps no association.)
  std::shared_ptr<void> Associate(const net::Address& ip, net::Port announced);

  // Datagram sessions refused because no association of theirs was open.
  uint64_t DroppedDatagramSessions() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Association {
    net::Address ip;
    uint16_t port = 0;  // 0 until the first datagram session claims it
    // The datagram sessions admitted by it, which end with it.
    std::vector<context::CancelFunc> sessions;
  };
  using AssociationList = std::list<Association>;

  // What the handshake of a TCP connection leaves for the rest of the connection.
  struct Accepted;

  // R is Error (Process) or proxy::FallbackResult (FallbackProcess).
  template <class R>
  boost::asio::awaitable<R> Serve(Context ctx, proxy::ConnPtr conn);
  // The handshake runs in a frame of its own that ends before the session it accepted starts, so
  // that an open connection keeps only the small frame that waits for the session.
  boost::asio::awaitable<Accepted> Accept(Context ctx, proxy::ConnPtr conn, net::Destination local);
  template <class R>
  static boost::asio::awaitable<R> ServeTcp(boost::asio::awaitable<Accepted> accept);
  static boost::asio::awaitable<Error> HoldAssociation(std::shared_ptr<buf::Reader> control,
                                                       std::shared_ptr<void> association);
  boost::asio::awaitable<Error> ServeUdp(Context ctx, proxy::ConnPtr conn);

  void Dissociate(AssociationList::iterator it);
  // Counts and reports a datagram session refused for want of an association.
  void Refused(const Context& ctx, const net::Destination& source);
  // Whether an open association admits `source`; the session's `cancel` then runs when the
  // association ends.
  bool Admit(const net::Destination& source, const context::CancelFunc& cancel);

  ServerOptions options_;
  std::shared_ptr<const i::TimeoutSetting> policy_;
  std::shared_ptr<i::Handler> handler_;

  mutable std::shared_mutex users_lock_;
  std::unordered_map<std::string, std::shared_ptr<const i::User>> users_;

  std::mutex associations_lock_;
  AssociationList associations_;
  std::atomic<uint64_t> dropped_{0};
  // Refusals since the last summary line, and when that was written; guarded by
  // associations_lock_.
  uint64_t unreported_ = 0;
  std::optional<clock::TimePoint> last_summary_;
};

// How often at most the refused datagram sessions are summed up above DEBUG.
inline constexpr clock::Duration kRefusalSummaryInterval = std::chrono::minutes(1);

}  // namespace quarl::socks
