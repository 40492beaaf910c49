#pragma once

// The process's user-space TCP/IP stack: lwIP as Debian builds it (its own tcpip thread, one core
// lock). lwIP is started once, on first use, and lives until the process ends; every call into it
// takes the core lock, and every callback it makes runs under that lock, on its thread or on the
// thread that fed it a packet.
//
// The bridge to the core is here alone: a callback never runs core code, it only changes the
// state of a connection under that connection's wait queue and wakes the coroutines waiting on
// it, which then run on their own executors.
//
// Each user (the TUN inbound, a tunnel) makes a Netif of its own: its addresses, its MTU, and the
// function that takes what lwIP sends out of it. lwIP accepts only packets addressed to a netif's
// own addresses; users that terminate connections to any destination translate addresses first.
//
// Speed: the library's build keeps windows and send buffers at 64 KiB; a connection here offers a
// window scale of its own in its SYN-ACK and holds a 512 KiB receive window (opened only by what
// its reader took) and a send buffer as large as the library's segment queue. What lwIP sends
// while a thread holds the lock leaves when the hold ends, consecutive segments of a stream as
// one run when the netif's user asks for runs. The library's checksum routine gives way to a
// faster one for the whole process.
//
// Timestamps: the library's build has no TCP timestamps, and without them a sender recovering
// losses only through its retransmission timer gets no round-trip sample from a retransmitted
// segment, so its backoff doubles with every lost retransmission and a lossy path all but stops a
// download. A netif asked for them adds the option itself to what its connections send and reads
// it from what they receive (the library skips an option it does not know).
//
// Ownership: a Netif owns its lwIP netif and its listener; a TcpConn owns its pcb until lwIP ends
// the connection (then the pcb is gone and the conn only reports the error).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

struct netif;
struct pbuf;
struct tcp_pcb;
struct udp_pcb;

namespace quarl::lwip {

// What lwIP holds for all users, for tests.
struct Usage {
  size_t netifs = 0;
  size_t conns = 0;      // TcpConns alive
  size_t pcbs = 0;       // pcbs of those conns that lwIP has not ended
  size_t listeners = 0;  // listening pcbs
  size_t lent = 0;       // packets lent to lwIP in their buffers that it has not let go of
};
Usage CurrentUsage();

// The most connections lwIP keeps in TIME-WAIT; past it the oldest are dropped as a connection is
// accepted.
inline constexpr size_t kMaxTimeWait = 1024;
// How many it keeps now, for tests.
size_t TimeWaitConnections();

// The most connections a netif keeps timestamp state for; past it the oldest state goes (that
// connection goes on without timestamps), so that a peer's SYNs cannot grow it without end.
inline constexpr size_t kMaxTimestamped = 4096;

class TcpConn;
class UdpPcb;

struct NetifConfig {
  net::Address ip4;  // the netif's IPv4 address, or none
  net::Address ip6;  // its IPv6 address, set preferred at once, or none
  uint32_t mtu = 1500;
  // Takes each packet lwIP sends out of the netif, copied once into a buffer. Runs under the core
  // lock: it must not wait and must not call into lwIP. Router solicitations and MLD reports
  // never reach it. The second argument is 0 for a packet; with `coalesce`, a run of TCP segments
  // of that size, as a device with offloads takes it: one IP and TCP header for all, lengths of
  // the whole, and in the TCP checksum only the pseudo-header's sum.
  std::function<void(buf::Buffer, uint16_t)> output;
  // Whether consecutive segments of a stream that lwIP sends at once may leave as one run.
  bool coalesce = false;
  // Whether the netif's TCP connections use timestamps (RFC 7323): its SYNs offer them, a SYN
  // that offers them is answered with them, and a connection that has them carries them in every
  // segment, its send MSS lowered by the option's 12 bytes so that every packet still fits the MTU.
  // Not with `coalesce` (a run's one header could not carry each segment's own): asking for both
  // fails the netif's creation ("failed to create NIC: TCP timestamps do not go with runs").
  bool tcp_timestamps = false;
  // Called with each new connection to the listening port, under the core lock; the receiver
  // keeps the conn or returns false to have it reset.
  std::function<bool(std::shared_ptr<TcpConn>)> accept;
  // For tests: an error here fails the netif's creation with its text.
  std::function<Error()> init_check;
};

class Netif {
 public:
  // Adds the netif and brings it up, and listens for TCP on a port of its own (any of its
  // addresses). "failed to create NIC: <reason>" when lwIP refuses the netif.
  static Result<std::unique_ptr<Netif>> New(NetifConfig cfg);
  ~Netif();
  Netif(const Netif&) = delete;
  Netif& operator=(const Netif&) = delete;

  // Hands one whole IPv4 or IPv6 packet to lwIP (copied once). Packets of any other version, and
  // ones lwIP has no memory for, are dropped (false).
  bool Input(std::span<const uint8_t> packet);
  // The same without a copy: lwIP holds the buffer (the packet is all of its bytes) until it is
  // done with the packet, which for received data is when a reader took it.
  bool Input(buf::Buffer packet);
  uint16_t ListenPort() const { return listen_port_; }
  // Opens a TCP connection from the netif's own address of `ip`'s family to `ip` and `port`,
  // through this netif only; "no local address for ..." when the netif has none of that family,
  // the lwIP error when the peer refuses, ErrClosed() when the wait is cancelled.
  boost::asio::awaitable<Result<std::shared_ptr<TcpConn>>> DialTcp(net::Address ip, uint16_t port);
  // A UDP socket on the netif's own address of that family (any port), sending through it only.
  Result<std::shared_ptr<UdpPcb>> OpenUdp(bool v6);
  const net::Address& IP4() const { return cfg_.ip4; }
  const net::Address& IP6() const { return cfg_.ip6; }
  // How many connections timestamp state is held for, for tests.
  size_t TimestampedConnections() const;

 private:
  friend class TcpConn;
  struct Timestamps;
  explicit Netif(NetifConfig cfg);
  static int Init(struct netif* n);
  static int Output(struct netif* n, struct pbuf* p);
  static int Accept(void* arg, tcp_pcb* pcb, int8_t err);
  bool LocalAddress(bool v6, void* out) const;         // an ip_addr_t
  bool Feed(struct pbuf* p);                           // core lock held
  void Stamp(buf::Buffer& packet);                     // core lock held
  void NoteIncoming(std::span<const uint8_t> packet);  // core lock held
  void FitTimestamps(tcp_pcb* pcb);            // core lock held: a connection is established
  void ForgetTimestamps(const TcpConn& conn);  // core lock held: its pcb is gone

  NetifConfig cfg_;
  std::unique_ptr<struct netif> netif_;
  tcp_pcb* listener_ = nullptr;
  uint16_t listen_port_ = 0;
  Error init_error_;
  std::unique_ptr<Timestamps> ts_;  // core lock; only with `tcp_timestamps`
};

// One TCP connection that lwIP accepted, as a core stream. Reads give what lwIP received and open
// the receive window by what was taken; writes wait while lwIP's send buffer is full. Safe from
// any thread; one reader and one writer at a time.
class TcpConn final : public buf::DdlReaderWriter,
                      public buf::Closer,
                      public std::enable_shared_from_this<TcpConn> {
 public:
  ~TcpConn() override;
  // The packet's addresses as lwIP saw them: remote is the peer, local the netif's side.
  const net::Address& RemoteIP() const { return remote_ip_; }
  uint16_t RemotePort() const { return remote_port_; }
  const net::Address& LocalIP() const { return local_ip_; }
  uint16_t LocalPort() const { return local_port_; }

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Sends FIN; reads go on.
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override;
  // Closes the connection (reset when lwIP cannot close it gracefully); later calls fail.
  Error Close() override;
  // Ends the connection with a reset.
  void Abort();

 private:
  friend class Netif;
  struct State;
  TcpConn(tcp_pcb* pcb, Netif* netif);
  static int OnRecv(void* arg, tcp_pcb* pcb, struct pbuf* p, int8_t err);
  static int OnConnected(void* arg, tcp_pcb* pcb, int8_t err);
  static int OnSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void OnErr(void* arg, int8_t err);
  void Detach();            // core lock held
  void ForgetTimestamps();  // core lock held, before the pcb goes

  std::unique_ptr<State> st_;
  net::Address remote_ip_, local_ip_;
  uint16_t remote_port_ = 0, local_port_ = 0;
};

// A UDP socket of a netif: datagrams to any address and port, and the ones that come back with
// their source. Safe from any thread; one reader at a time. Up to 512 received datagrams wait for
// the reader; more are dropped, as a socket's full buffer drops them.
class UdpPcb : public std::enable_shared_from_this<UdpPcb> {
 public:
  ~UdpPcb();
  struct Datagram {
    buf::Buffer payload;
    net::Address ip;
    uint16_t port = 0;
  };
  // Sends one datagram (copied); an error when lwIP refuses it (no route, no memory).
  Error SendTo(std::span<const std::byte> payload, const net::Address& ip, uint16_t port);
  boost::asio::awaitable<Result<Datagram>> Receive();
  // Ends the socket; a pending and every later Receive fail with ErrClosed().
  void Close();

 private:
  friend class Netif;
  struct State;
  UdpPcb();
  static void OnRecv(void* arg, udp_pcb* pcb, struct pbuf* p, const void* addr, uint16_t port);
  std::unique_ptr<State> st_;
};

// The error of a stream whose connection lwIP reset or aborted.
const Error& ErrReset();
// The error of a closed stream.
const Error& ErrClosed();

}  // namespace quarl::lwip
