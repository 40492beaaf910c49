#pragma once

// The TUN inbound of the user-space stack. TCP is terminated by lwIP inside the process: lwIP
// only takes packets addressed to its netif, so each TCP packet from the TUN is translated first
// (the system stack's translation table: from a translation port of the netif's peer address to
// the netif's own address and its one listening port) and translated back on its way out; the
// accepted connection finds the destination the application asked for by its translation port.
// UDP does not go through lwIP: datagrams are sorted into endpoints by address pair, and the
// endpoints of one source share a session (ports 53 and 443 are flows of their own). An echo
// request to any address is answered at once. Fragments are put back together (fragments.h)
// before any of this looks at them. A session's endpoint ends after kUdpIdle without a datagram
// either way, a source holds at most kEndpointsPerSource endpoints, and a session ends with its
// last endpoint, so the state of a source that sprays destinations stays bounded and goes away.
//
// Tasks: the link's two tasks; one per TCP connection; per UDP flow one; per UDP session a
// dispatcher task and a response task. Nothing on the packet path waits.
//
// Ownership: the inbound owns the netif and the link endpoint (Close closes both), the
// translation table and the UDP endpoints; tasks hold it through shared pointers until they end,
// which Close makes them do.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/inbound/gvisor/link.h"
#include "app/inbound/system/fragments.h"
#include "app/inbound/system/nat.h"
#include "common/context/context.h"
#include "common/gtcpip/gtcpip.h"
#include "common/task/task.h"
#include "i/handler.h"
#include "tun/lwip/lwip.h"

namespace quarl::gvisor {

struct GvisorInboundOption {
  std::string tag = "tun";
  std::shared_ptr<i::Handler> handler;
  std::shared_ptr<TunLinkEndpoint> link;
  bool tcp_only = false;
  bool udp_only = false;
  std::function<void()> on_close;
  // Where each TCP connection and UDP task runs; a new strand over the inbound's executor when
  // not given.
  std::function<task::Executor()> session_ex;
  // For tests: fails the NIC's creation with this error.
  std::function<Error()> nic_check;
};

// What the packet path did, for tests and the fuzzer.
struct Counters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> tcp_in{0};
  std::atomic<uint64_t> tcp_dropped{0};
  std::atomic<uint64_t> tcp_out{0};
  std::atomic<uint64_t> out_dropped{0};  // the link's queue was full
  std::atomic<uint64_t> udp{0};
  std::atomic<uint64_t> udp_dropped{0};
  std::atomic<uint64_t> udp_evicted{0};  // endpoints ended to make room for a new destination
  std::atomic<uint64_t> icmp_answered{0};
};

class UdpEndpoint;
class UdpSession0;

class TunGvisorInbound final : public std::enable_shared_from_this<TunGvisorInbound> {
 public:
  // How long a translation is kept after its connection ended, for its late packets.
  static constexpr clock::Duration kKeepAfterEnd = std::chrono::seconds(121);
  // A UDP endpoint of a session (one source to one destination) ends after this long without a
  // datagram either way; a session ends with its last endpoint.
  static constexpr clock::Duration kUdpIdle = std::chrono::seconds(60);
  // The UDP endpoints one source may hold; a new destination past it ends the least recently used.
  static constexpr size_t kEndpointsPerSource = 1024;

  static std::shared_ptr<TunGvisorInbound> New(task::Executor ex, GvisorInboundOption opt);
  ~TunGvisorInbound();

  const std::string& Tag() const { return opt_.tag; }
  void WithHandler(std::shared_ptr<i::Handler> h) { opt_.handler = std::move(h); }
  // Creates the NIC ("failed to create NIC: %s"), then starts the link endpoint.
  Error Start();
  // Once; always no error.
  Error Close();
  bool Closed() const { return closed_.load(); }
  const Context& Ctx() const { return ctx_; }

  // One packet from the TUN (the link's dispatcher; public for tests and the fuzzer).
  void ProcessPacket(buf::Buffer b);
  // Writes a UDP reply into the TUN (from the endpoint's remote to its source).
  Error WriteUdp(const net::Destination& from, const net::Destination& to, buf::Buffer payload);

  const Counters& Stats() const { return stats_; }
  const system::Reassembler& Fragments() const { return frags_; }
  system::Nat& NatTable() { return nat_; }
  size_t UdpEndpoints() const;
  size_t UdpSessions() const;
  lwip::Netif* NetifForTest() { return netif_.get(); }

 private:
  friend class UdpSession0;
  TunGvisorInbound(task::Executor ex, GvisorInboundOption opt);
  void HandleTcpPacket(buf::Buffer b, gtcpip::IPPacket v);
  void HandleStackOutput(buf::Buffer b, uint16_t run_mss);
  bool Accept(std::shared_ptr<lwip::TcpConn> conn);
  void HandleUdpPacket(buf::Buffer b, const gtcpip::IPPacket& v);
  void HandleIcmp(buf::Buffer b, const gtcpip::IPPacket& v);
  static boost::asio::awaitable<void> Handle(std::shared_ptr<TunGvisorInbound> self,
                                             std::shared_ptr<lwip::TcpConn> conn,
                                             system::NatSessionPtr s);
  static boost::asio::awaitable<void> HandleUdp(std::shared_ptr<TunGvisorInbound> self,
                                                std::shared_ptr<UdpEndpoint> ep);
  static boost::asio::awaitable<void> HandleUdpPacketConn(std::shared_ptr<TunGvisorInbound> self,
                                                          std::shared_ptr<UdpEndpoint> ep);
  void RemoveEndpoint(const UdpEndpoint* ep);
  void DeleteSession(const std::shared_ptr<UdpSession0>& s);
  task::Executor SessionExecutor();

  task::Executor ex_;
  GvisorInboundOption opt_;
  std::unique_ptr<lwip::Netif> netif_;
  net::Address ip4_, nat4_, ip6_, nat6_;
  system::Nat nat_;
  system::Reassembler frags_;
  Counters stats_;

  struct PairKey {
    net::Destination src, dst;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct PairHash {
    size_t operator()(const PairKey& k) const noexcept {
      return std::hash<net::Destination>()(k.src) * 1000003u ^ std::hash<net::Destination>()(k.dst);
    }
  };
  mutable std::shared_mutex udp_mu_;  // guards the two maps
  std::unordered_map<PairKey, std::shared_ptr<UdpEndpoint>, PairHash> endpoints_;
  std::unordered_map<net::Destination, std::shared_ptr<UdpSession0>> sessions_;
  std::unordered_map<net::Destination, size_t> per_source_;  // endpoints_ by source

  std::once_flag start_once_;
  std::atomic<bool> closed_{false};
  Context ctx_;
  context::CancelFunc cancel_;
};

}  // namespace quarl::gvisor
