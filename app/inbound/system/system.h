#pragma once

// The TUN inbound of the system network stack. It reads raw IP packets from the TUN device and
// lets the host's own kernel terminate TCP: every TCP packet an application sends into the TUN is
// rewritten (address translation, see nat.h) to reach a listener the inbound keeps on the TUN's
// own address, and written back into the TUN; the kernel delivers it to the listener, and each
// accepted connection goes to the dispatcher with the destination the application asked for. The
// listener's answers come out of the TUN towards the translation address and are rewritten back.
// UDP goes through sessions (udp_session.h), DNS queries for the TUN's DNS addresses to the DNS
// hijacker, ICMP to the echo handler, and the first packet of a new IPv6 flow past the rejector.
// Fragments are put back together (fragments.h) before any of this looks at them.
//
// Tasks: one packet loop, one UDP task, one DNS-answer task, one accept task per listener, one
// task per TCP connection and per UDP session. Nothing in the packet loop waits on a session, a
// queue, the clock or the router: the rejector's routing question for a new IPv6 TCP flow is asked
// on a session loop while the flow's SYN waits, its verdict is kept per flow, and packets of
// other flows go on meanwhile. The assembly runs the packet loop on the core's packet loop.
//
// Ownership: the inbound owns the device (Close closes it), its listeners and its sessions; tasks
// hold it through shared pointers until they end, which Close makes them do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/inbound/system/fragments.h"
#include "app/inbound/system/nat.h"
#include "app/inbound/system/udp_session.h"
#include "common/buf/buffer.h"
#include "common/context/context.h"
#include "common/gtcpip/gtcpip.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/handler.h"
#include "tun/device.h"

namespace quarl::system {

// Looks at the first packet of a new TCP connection or UDP source and returns the reply to write
// back into the TUN (a reset, an ICMPv6 unreachable), or a null buffer to let it pass.
class PacketRejector {
 public:
  virtual ~PacketRejector() = default;
  virtual boost::asio::awaitable<buf::Buffer> Reject(std::span<const uint8_t> packet) = 0;
};

// The ICMP side: takes every ICMP and ICMPv6 packet (and the buffer's ownership).
class ICMPHandler {
 public:
  virtual ~ICMPHandler() = default;
  virtual void Handle(buf::Buffer b, const gtcpip::IPPacket& view) = 0;
  virtual void ClearRoutes() = 0;
  virtual Error Close() = 0;
};

// What the packet loop did, for tests and the fuzzer.
struct Counters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> tcp_translated{0};
  std::atomic<uint64_t> tcp_dropped{0};
  std::atomic<uint64_t> syn_no_port{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> udp_queued{0};
  std::atomic<uint64_t> udp_dropped{0};
  std::atomic<uint64_t> icmp{0};
};

class TunSystemInbound final : public std::enable_shared_from_this<TunSystemInbound>,
                               public udp::PacketWriter,
                               public ResponseWriter {
 public:
  using Option = std::function<void(TunSystemInbound&)>;
  static constexpr size_t kUdpQueue = 1000;
  // How long a translation is kept after its connection's flow ended.
  static constexpr clock::Duration kKeepAfterEnd = std::chrono::seconds(121);

  // Tasks run on strands over `ex`.
  static std::shared_ptr<TunSystemInbound> New(task::Executor ex, std::vector<Option> opts);
  ~TunSystemInbound() override;

  // Listens, then starts the loops; once. A failed listen closes the inbound and returns
  // "failed to listen on %s > %v".
  Error Start();
  // Once: ends the loops and sessions, closes the listeners, the ICMP handler and the device, and
  // returns the device's close error.
  Error Close();
  bool Closed() const { return closed_.load(); }
  const Context& Ctx() const { return ctx_; }
  const std::string& Tag() const { return tag_; }

  // The reply path of UDP sessions and DNS answers: the datagram as an IP packet into the TUN.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  Error WriteResponse(udp::Packet p) override;

  void SetICMPHandler(std::shared_ptr<ICMPHandler> h) { icmp_ = std::move(h); }
  void ClearICMPRoutes();

  // One packet read from the TUN (the packet loop's step; public for tests and the fuzzer).
  boost::asio::awaitable<void> ProcessPacket(buf::Buffer b);
  // The same for a packet read with an offload description (a TCP run).
  boost::asio::awaitable<void> ProcessPacket(buf::Buffer b, const tun::Offload& offload);
  // One admitted UDP packet (the UDP task's step).
  boost::asio::awaitable<void> HandleUdpPacket(buf::Buffer b);

  Nat& NatTable() { return nat_; }
  SessionManager& UdpSessions() { return sessions_; }
  const Counters& Stats() const { return stats_; }
  const Reassembler& Fragments() const { return frags_; }
  uint16_t ListenPort4() const { return listen_port4_; }
  uint16_t ListenPort6() const { return listen_port6_; }

  // Options.
  friend Option WithHandler(std::shared_ptr<i::Handler> h);
  friend Option WithTun(std::shared_ptr<tun::TunDevice> dev);
  friend Option WithTag(std::string tag);
  friend Option With4(net::Address nat, net::Address listen, uint16_t port);
  friend Option With6(net::Address nat, net::Address listen, uint16_t port);
  friend Option WithRejector(std::shared_ptr<PacketRejector> r);
  friend Option WithDns(std::shared_ptr<udp::PacketReaderWriter> conn,
                        std::vector<net::Destination> addrs);
  friend Option WithSessionExecutors(std::function<task::Executor()> next);

 private:
  explicit TunSystemInbound(task::Executor ex);
  Error ListenTcp(bool v4);
  boost::asio::awaitable<void> ReadPackets();
  boost::asio::awaitable<void> HandleTcp(buf::Buffer b, gtcpip::IPPacket v,
                                         const tun::Offload& offload);
  void AdmitUdp(buf::Buffer b, const gtcpip::IPPacket& v);
  boost::asio::awaitable<void> HandleUdp();
  boost::asio::awaitable<void> DnsResponse();
  static boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<TunSystemInbound> self,
                                                 std::shared_ptr<boost::asio::ip::tcp::acceptor> a);
  static boost::asio::awaitable<void> HandleConn(std::shared_ptr<TunSystemInbound> self,
                                                 boost::asio::ip::tcp::socket sock);
  static boost::asio::awaitable<void> RunSession(std::shared_ptr<TunSystemInbound> self,
                                                 std::shared_ptr<UdpSession> s,
                                                 net::Destination target, bool symmetric);
  void WriteTun(buf::Buffer b, const char* what);
  task::Executor SessionExecutor();
  // The rejector's verdict on a new IPv6 flow: asked on a session loop, settled on the packet
  // loop, which then resumes the SYN that waited for it.
  static boost::asio::awaitable<void> Decide(std::shared_ptr<TunSystemInbound> self, SrcDst key,
                                             std::vector<uint8_t> packet);
  static boost::asio::awaitable<void> Settle(std::shared_ptr<TunSystemInbound> self, SrcDst key,
                                             bool reject);
  // The same for the first datagram of a new IPv6 UDP source and target, settled on the UDP
  // task, which then handles the datagrams that waited.
  static boost::asio::awaitable<void> DecideUdp(std::shared_ptr<TunSystemInbound> self,
                                                std::string key, std::vector<uint8_t> packet);
  static boost::asio::awaitable<void> SettleUdp(std::shared_ptr<TunSystemInbound> self,
                                                std::string key, bool reject);
  // Asks the rejector about `packet` and writes its answer into the TUN; true when refused.
  static boost::asio::awaitable<bool> AnswerIfRejected(std::shared_ptr<TunSystemInbound> self,
                                                       std::vector<uint8_t> packet);
  // Answers a datagram of a refused pair aside (the rejector builds the reply).
  static boost::asio::awaitable<void> RejectUdp(std::shared_ptr<TunSystemInbound> self,
                                                std::vector<uint8_t> packet);

  task::Executor ex_;
  task::Executor strand_;
  std::shared_ptr<i::Handler> dispatcher_;
  std::string tag_ = "tun";
  std::shared_ptr<tun::TunDevice> tun_;
  net::Address listen_ip4_, nat_ip4_, listen_ip6_, nat_ip6_;
  uint16_t listen_port4_ = 0, listen_port6_ = 0;
  bool six_enabled_ = false;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener4_, listener6_;
  Nat nat_;
  Reassembler frags_;
  SessionManager sessions_;
  std::shared_ptr<ICMPHandler> icmp_;
  std::shared_ptr<udp::PacketReaderWriter> dns_conn_;
  std::vector<net::Destination> dns_addrs_;
  std::shared_ptr<PacketRejector> rejector_;
  std::function<task::Executor()> session_ex_;
  // Verdicts on new IPv6 TCP flows by their pair, touched by the packet loop only; a flow's
  // latest SYN waits in its entry while the verdict is pending. Bounded: past the limit the table
  // starts again, and a flow that comes back is asked about once more.
  enum class Verdict { kPending, kPass, kReject };
  struct FlowVerdict {
    Verdict verdict = Verdict::kPending;
    buf::Buffer syn;
  };
  static constexpr size_t kMaxVerdicts = 4096;
  std::unordered_map<SrcDst, FlowVerdict, SrcDstHash> verdicts_;

  // The same for new IPv6 UDP pairs (source and first target, as text), touched by the UDP task
  // only. A pair that passes leaves the table once its datagrams are handled, so the next session
  // of that source is asked about again, as before; a refused pair stays. At most kHeldDatagrams
  // wait per pair.
  struct UdpVerdict {
    Verdict verdict = Verdict::kPending;
    std::vector<std::vector<uint8_t>> held;
  };
  static constexpr size_t kHeldDatagrams = 16;
  std::unordered_map<std::string, UdpVerdict> udp_verdicts_;

  struct UdpQueue;
  std::shared_ptr<UdpQueue> udp_queue_;
  task::Executor udp_strand_;

  std::once_flag start_once_, close_once_;
  std::atomic<bool> closed_{false};
  Context ctx_;
  context::CancelFunc cancel_;
  Counters stats_;
};

TunSystemInbound::Option WithHandler(std::shared_ptr<i::Handler> h);
TunSystemInbound::Option WithTun(std::shared_ptr<tun::TunDevice> dev);
TunSystemInbound::Option WithTag(std::string tag);
TunSystemInbound::Option With4(net::Address nat, net::Address listen, uint16_t port);
TunSystemInbound::Option With6(net::Address nat, net::Address listen, uint16_t port);
TunSystemInbound::Option WithRejector(std::shared_ptr<PacketRejector> r);
TunSystemInbound::Option WithDns(std::shared_ptr<udp::PacketReaderWriter> conn,
                                 std::vector<net::Destination> addrs);
// Where each TCP connection and UDP session runs (a worker loop of the core); a new strand over
// the inbound's executor when not given.
TunSystemInbound::Option WithSessionExecutors(std::function<task::Executor()> next);

// The error a closed inbound's sessions end with ("closed").
const Error& ErrClosed();

}  // namespace quarl::system
