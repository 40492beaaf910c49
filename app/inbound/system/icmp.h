#pragma once

// Ping through the system-stack TUN inbound. An echo request to the TUN's own address is answered
// at once, in place. One to any other address is routed like a connection: the router picks an
// outbound for the pair (application address, destination), the outbound opens an ICMP packet
// connection, and a route keeps that connection for the pair; replies that come back on it are
// turned into IP packets to the application and written into the TUN. A route ends 30 seconds
// after its destination's last reply (on the injectable clock), and at most `max_routes` exist at
// once. Every other ICMP message is dropped.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/inbound/system/system.h"
#include "common/context/context.h"
#include "common/task/task.h"
#include "i/router.h"

namespace quarl::udp {
class UdpConn;
}  // namespace quarl::udp

namespace quarl::system {

inline constexpr clock::Duration kICMPRouteTimeout = std::chrono::seconds(30);
inline constexpr size_t kDefaultMaxICMPRoutes = 1024;

class ICMPEchoHandler final : public ICMPHandler,
                              public std::enable_shared_from_this<ICMPEchoHandler> {
 public:
  // `router` may be null (then nothing is forwarded). Routes' tasks run on strands over `ex`.
  ICMPEchoHandler(std::shared_ptr<tun::TunDevice> tun, std::shared_ptr<i::Router> router,
                  std::string tag, net::Address listen4, net::Address listen6, Context ctx,
                  std::function<bool()> is_closed, task::Executor ex);

  void Handle(buf::Buffer b, const gtcpip::IPPacket& view) override;
  void ClearRoutes() override;
  Error Close() override;

  size_t Routes() const;
  // Pings to new pairs beyond this many routes are dropped.
  void SetMaxRoutes(size_t n) { max_routes_.store(n); }

 private:
  struct Key {
    net::Address src, dst;
    friend bool operator<(const Key& a, const Key& b) {
      if (a.src.Hash() != b.src.Hash()) return a.src.Hash() < b.src.Hash();
      if (!(a.src == b.src)) return a.src.String() < b.src.String();
      if (a.dst.Hash() != b.dst.Hash()) return a.dst.Hash() < b.dst.Hash();
      return a.dst.String() < b.dst.String();
    }
  };
  struct Route {
    Key key;
    std::shared_ptr<udp::UdpConn> conn;
    context::CancelFunc cancel;
    Context ctx;
    bool closed = false;  // guarded by the table's mutex
  };

  static boost::asio::awaitable<void> Forward(std::shared_ptr<ICMPEchoHandler> self, Key key,
                                              std::vector<uint8_t> msg);
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<ICMPEchoHandler> self,
                                               std::shared_ptr<Route> r);
  std::shared_ptr<Route> Get(const Key& k);
  std::shared_ptr<Route> Put(const Key& k, std::shared_ptr<udp::UdpConn> conn);
  void Remove(const std::shared_ptr<Route>& r);
  static void CloseRoute(Route& r);
  static boost::asio::awaitable<Error> Write(const Route& r, std::vector<uint8_t> msg);

  std::shared_ptr<tun::TunDevice> tun_;
  std::shared_ptr<i::Router> router_;
  std::string tag_;
  net::Address listen4_, listen6_;
  Context ctx_;
  std::function<bool()> is_closed_;
  task::Executor ex_;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Route>> routes_;
  std::atomic<size_t> max_routes_{kDefaultMaxICMPRoutes};
};

}  // namespace quarl::system
