/*
 * Carries applications' TCP and UDP from a TUN device to a dispatcher, leaving the TCP work to the
 * operating system's own stack. The packet loop on strand_ rewrites TCP through nat_ and sends it
 * back into the TUN, where it reaches a listener; HandleConn then finds the original destination
 * by the peer's port. UDP passes through a bounded queue to udp_strand_, which keeps one session
 * per source. With a rejector set, new IPv6 flows wait in verdict tables for its answer. Options
 * are applied before Start, and Close shuts the listeners, queue, sessions and device.
 */
#include "app/inbound/system/system.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "app/inbound/context.h"
#include "common/buf/socket_conn.h"
#include "common/clock/timer.h"
#include "common/log/counted.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/sync/wait_queue.h"
#include "common/udp/ip_packet.h"
#include "proxy/relay.h"
#include "tun/replies.h"

namespace quarl::system {

namespace asio = boost::asio;
using asio::ip::tcp;

// One shared object, so that errors::Is can recognise it: Close cancels ctx_ with it, and
// RunSession uses it to keep a normal shutdown out of the log.
const Error& ErrClosed() {
  static const Error e = errors::New("closed");
  return e;
}

namespace {

gtcpip::Bytes ViewBytes(buf::Buffer& b) {
  auto s = b.Bytes();
  return gtcpip::Bytes(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

tcp::endpoint Endpoint(const net::Address& a, uint16_t port) {
  auto ip = a.IP();
  if (a.IsIPv4()) {
    return {asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}), port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return {asio::ip::address_v6(b), port};
}

}  // namespace

// The queue between the packet loop and the UDP task: the packet loop never waits on it.
struct TunSystemInbound::UdpQueue {
  sync::WaitQueue waiters;
  std::deque<buf::Buffer> items;
  bool closed = false;

  // Takes b by reference and moves from it only on success, so after false the caller still owns
  // the buffer. A full or closed queue refuses at once, which makes the newest datagram the one
  // that is lost.
  bool TryPush(buf::Buffer& b) {
    std::lock_guard lock(waiters.Mutex());
    if (closed || items.size() >= kUdpQueue) return false;
    items.push_back(std::move(b));
    waiters.WakeOne();
    return true;
  }
  asio::awaitable<std::optional<buf::Buffer>> Pop() {
    auto ready = [this] { return closed || !items.empty(); };
    for (;;) {
      {
        std::lock_guard lock(waiters.Mutex());
        if (closed) co_return std::nullopt;
        if (!items.empty()) {
          buf::Buffer b = std::move(items.front());
          items.pop_front();
          co_return b;
        }
      }
      auto [ec] = co_await waiters.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }
  void Close() {
    // Declared before the lock, so it is destroyed after the lock is released: the dropped buffers
    // are freed without holding up a caller of TryPush.
    std::deque<buf::Buffer> dropped;
    std::lock_guard lock(waiters.Mutex());
    closed = true;
    dropped.swap(items);
    waiters.WakeAll();
  }
};

// Options

TunSystemInbound::Option WithHandler(std::shared_ptr<i::Handler> h) {
  return [h](TunSystemInbound& t) { t.dispatcher_ = h; };
}
TunSystemInbound::Option WithTun(std::shared_ptr<tun::TunDevice> dev) {
  return [dev](TunSystemInbound& t) { t.tun_ = dev; };
}
TunSystemInbound::Option WithTag(std::string tag) {
  return [tag](TunSystemInbound& t) { t.tag_ = tag; };
}
TunSystemInbound::Option With4(net::Address nat, net::Address listen, uint16_t port) {
  return [=](TunSystemInbound& t) {
    t.nat_ip4_ = nat;
    t.listen_ip4_ = listen;
    t.listen_port4_ = port;
  };
}
TunSystemInbound::Option With6(net::Address nat, net::Address listen, uint16_t port) {
  return [=](TunSystemInbound& t) {
    t.nat_ip6_ = nat;
    t.listen_ip6_ = listen;
    t.listen_port6_ = port;
    t.six_enabled_ = true;
  };
}
TunSystemInbound::Option WithRejector(std::shared_ptr<PacketRejector> r) {
  return [r](TunSystemInbound& t) { t.rejector_ = r; };
}
TunSystemInbound::Option WithDns(std::shared_ptr<udp::PacketReaderWriter> conn,
                                 std::vector<net::Destination> addrs) {
  return [conn, addrs](TunSystemInbound& t) {
    t.dns_conn_ = conn;
    t.dns_addrs_ = addrs;
  };
}

TunSystemInbound::Option WithSessionExecutors(std::function<task::Executor()> next) {
  return [next](TunSystemInbound& t) { t.session_ex_ = next; };
}

// Without a supplied function each call makes a new strand on ex_, so the handlers of one session
// run one at a time while different sessions can run in parallel.
task::Executor TunSystemInbound::SessionExecutor() {
  if (session_ex_) return session_ex_();
  return task::NewStrand(ex_);
}

// Life cycle

TunSystemInbound::TunSystemInbound(task::Executor ex)
    : ex_(ex),
      strand_(task::NewStrand(ex)),
      udp_queue_(std::make_shared<UdpQueue>()),
      udp_strand_(task::NewStrand(ex)) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

TunSystemInbound::~TunSystemInbound() { udp_queue_->Close(); }

// The object has to be owned by a shared_ptr, because Start and ListenTcp call shared_from_this.
// The options run here, before any task exists, so they can set the fields without a lock.
std::shared_ptr<TunSystemInbound> TunSystemInbound::New(task::Executor ex,
                                                        std::vector<Option> opts) {
  std::shared_ptr<TunSystemInbound> t(new TunSystemInbound(std::move(ex)));
  for (auto& o : opts) o(*t);
  return t;
}

Error TunSystemInbound::ListenTcp(bool v4) {
  const net::Address& ip = v4 ? listen_ip4_ : listen_ip6_;
  // A reference to the member, since port 0 lets the system choose: the port it picked is written
  // back below, and HandleTcp needs that number to recognise the listener's packets.
  uint16_t& port = v4 ? listen_port4_ : listen_port6_;
  const std::string text =
      net::Destination{ip, port, net::Network::TCP}.NetAddr();  // "[v6]:port" for IPv6
  auto a = std::make_shared<tcp::acceptor>(strand_);
  boost::system::error_code ec;
  const tcp::endpoint ep = Endpoint(ip, port);
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return errors::New(fmt::format("failed to listen on {} > {}", text, ec.message()));
  }
  port = a->local_endpoint(ec).port();
  log::Info("tunInbound starts to listen tcp", log::F("addr", text));
  (v4 ? listener4_ : listener6_) = a;
  task::Spawn(strand_, AcceptLoop(shared_from_this(), a), "tun accept");
  return {};
}

// Runs once; a later call does nothing and returns no error. The listeners are bound before the
// packet loop starts, so the first SYN is already rewritten to a known port. If IPv4 listens and
// IPv6 then fails, Close takes the first listener and the TUN down too. Close has a once flag of
// its own, so it can be called from inside this one.
Error TunSystemInbound::Start() {
  Error result;
  std::call_once(start_once_, [&] {
    if (tun_) tun_->Start();
    if (listen_ip4_) {
      if (Error err = ListenTcp(true)) {
        Close();
        result = err;
        return;
      }
      log::Debug(
          fmt::format("listenIp4: {}, listenPort4: {}", listen_ip4_.String(), listen_port4_));
    }
    if (listen_ip6_) {
      if (Error err = ListenTcp(false)) {
        Close();
        result = err;
        return;
      }
      log::Debug(
          fmt::format("listenIp6: {}, listenPort6: {}", listen_ip6_.String(), listen_port6_));
    }
    auto self = shared_from_this();
    task::Spawn(
        strand_, [self]() -> asio::awaitable<void> { co_await self->ReadPackets(); },
        "tun packet loop");
    task::Spawn(
        udp_strand_, [self]() -> asio::awaitable<void> { co_await self->HandleUdp(); }, "tun udp");
    if (dns_conn_) {
      task::Spawn(
          task::NewStrand(ex_), [self]() -> asio::awaitable<void> { co_await self->DnsResponse(); },
          "tun dns answers");
    }
  });
  return result;
}

Error TunSystemInbound::Close() {
  Error result;
  std::call_once(close_once_, [&] {
    // Set first, so that the read, write and accept failures caused by the steps below are taken
    // for a shutdown and not logged.
    closed_.store(true);
    cancel_(ErrClosed());
    // The acceptors belong to the strand: closed there, which ends their accept loops.
    auto l4 = listener4_;
    auto l6 = listener6_;
    asio::post(strand_, [l4, l6] {
      boost::system::error_code ec;
      if (l4) l4->close(ec);
      if (l6) l6->close(ec);
    });
    udp_queue_->Close();
    sessions_.Close();
    if (icmp_) icmp_->Close();
    if (tun_) result = tun_->Close();
  });
  return result;
}

void TunSystemInbound::ClearICMPRoutes() {
  if (icmp_) icmp_->ClearRoutes();
}

// Reply path

Error TunSystemInbound::WriteResponse(udp::Packet p) {
  auto b = udp::UdpPacketToIpPacket(std::move(p));
  if (!b) return b.error();
  if (!tun_) return ErrClosed();
  return tun_->WritePacket(std::move(*b));
}

asio::awaitable<Error> TunSystemInbound::WritePacket(udp::Packet p) {
  co_return WriteResponse(std::move(p));
}

void TunSystemInbound::WriteTun(buf::Buffer b, const char* what) {
  if (Error err = tun_->WritePacket(std::move(b)); err && !closed_.load()) {
    log::Error(what, log::Err(err));
  }
}

// The packet loop

asio::awaitable<void> TunSystemInbound::ReadPackets() {
  while (true) {
    tun::Offload offload;
    auto b = co_await tun_->ReadOffloaded(offload);
    if (!b) {
      if (!closed_.load()) log::Error("failed to read packet from tun device", log::Err(b.error()));
      co_return;
    }
    // Awaited before the next read, so packets are handled in the order they came, and verdicts_
    // and frags_ need no lock on strand_.
    co_await ProcessPacket(std::move(*b), offload);
  }
}

asio::awaitable<void> TunSystemInbound::ProcessPacket(buf::Buffer b) {
  // Lives in this coroutine's frame, because the other overload takes it by reference and may
  // still read it after a suspension.
  const tun::Offload whole;
  co_await ProcessPacket(std::move(b), whole);
}

asio::awaitable<void> TunSystemInbound::ProcessPacket(buf::Buffer b, const tun::Offload& offload) {
  stats_.packets.fetch_add(1, std::memory_order_relaxed);
  auto v = gtcpip::NewIPPacket(ViewBytes(b));
  if (!v) {
    stats_.invalid.fetch_add(1, std::memory_order_relaxed);
    static log::CountedLine line(log::Level::kError, "invalid ip packet");
    line.Add();
    co_return;
  }
  if (Reassembler::IsFragment(*v)) {
    // Transport headers are read from whole datagrams only.
    if (offload.IsRun()) co_return;
    // Add takes the fragment over and gives back a null buffer as long as the datagram is
    // incomplete. The returned buffer replaces b, so the old view no longer describes it and is
    // built again.
    b = frags_.Add(std::move(b), *v);
    if (b.IsNull()) co_return;
    v = gtcpip::NewIPPacket(ViewBytes(b));
    if (!v) co_return;
  }
  switch (v->TransportProtocol()) {
    case gtcpip::kProtocolICMP:
    case gtcpip::kProtocolICMPv6:
      if (offload.IsRun()) co_return;  // runs are TCP only
      stats_.icmp.fetch_add(1, std::memory_order_relaxed);
      if (icmp_) icmp_->Handle(std::move(b), *v);
      co_return;
    case gtcpip::kProtocolTCP:
      co_await HandleTcp(std::move(b), *v, offload);
      co_return;
    case gtcpip::kProtocolUDP:
      if (offload.IsRun()) co_return;
      AdmitUdp(std::move(b), *v);
      co_return;
    default:
      co_return;
  }
}

// The checks are made here, on the packet loop, so refused datagrams take no place in the queue.
// The view points into b, so it is read before TryPush moves the buffer away.
void TunSystemInbound::AdmitUdp(buf::Buffer b, const gtcpip::IPPacket& v) {
  net::Address dst = v.DestinationAddress();
  if (gtcpip::IsDisallowed(dst)) {
    stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
    if (log::Enabled(log::Level::kDebug))
      log::Debug("drop udp packet", log::F("dst", dst.String()));
    return;
  }
  if (v.PayloadLength() < gtcpip::kUDPHeaderLength) {
    stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
    static log::CountedLine line(log::Level::kError, "invalid UDP packet");
    line.Add();
    return;
  }
  if (!udp_queue_->TryPush(b)) {
    stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
    static log::CountedLine line(log::Level::kError, "udp packets channel is full");
    line.Add();
    return;
  }
  stats_.udp_queued.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> TunSystemInbound::HandleTcp(buf::Buffer b, gtcpip::IPPacket v,
                                                  const tun::Offload& offload) {
  gtcpip::Bytes seg = v.Payload();
  // The size is tested first because DataOffset reads from the header itself. A 20-byte segment
  // that claims a 24-byte header is dropped here, so the code below can read the fixed header
  // without further checks.
  if (seg.size() < gtcpip::kTCPMinHeaderLength ||
      gtcpip::TCP(seg).DataOffset() < gtcpip::kTCPMinHeaderLength ||
      gtcpip::TCP(seg).DataOffset() > seg.size()) {
    stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  gtcpip::TCP t(seg);
  net::Address src = v.SourceAddress();
  net::Address dst = v.DestinationAddress();
  // The view keeps IPv4-mapped IPv6 addresses as IPv6; the table holds plain IPv4 only for IPv4
  // packets, so no unmapping is needed here.
  const uint16_t sport = t.SourcePort();
  const uint16_t dport = t.DestinationPort();
  auto not_found = [&] {
    stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("failed to find nat session", log::F("srcIP", src.String()),
                 log::F("src port", sport), log::F("dstIP", dst.String()),
                 log::F("dst port", dport));
    }
  };
  // The checksums follow the rewrite by adjustment (the addresses and ports are all that change),
  // so the segment is not summed again; an offloaded run's field holds only the pseudo-header's
  // part, which the ports are not in.
  const uint16_t old_addrs = gtcpip::Sum(v.DestinationBytes(), gtcpip::Sum(v.SourceBytes()));
  const uint16_t old_ports = gtcpip::SumAdd(sport, dport);
  const bool from_listener = (listen_ip4_ && src == listen_ip4_ && sport == listen_port4_) ||
                             (listen_ip6_ && src == listen_ip6_ && sport == listen_port6_);
  if (from_listener) {
    NatSessionPtr s = nat_.FindByPort(dport);
    if (!s) {
      not_found();
      co_return;
    }
    v.SetSourceAddress(s->dst);
    v.SetDestinationAddress(s->src);
    t.SetSourcePort(s->dport);
    t.SetDestinationPort(s->sport);
  } else {
    if (v.Is6() && !six_enabled_) {
      stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
      static log::CountedLine line(log::Level::kWarn, "ipv6 is not enabled but got ipv6 packet");
      line.Add();
      co_return;
    }
    if (!v.Is6() && !listen_ip4_) {
      stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    NatSessionPtr s;
    if (t.Flags() & gtcpip::kTCPFlagSyn) {
      if (rejector_ && v.Is6()) {
        const SrcDst key{src, sport, dst, dport};
        auto [it, fresh] = verdicts_.try_emplace(key);
        // A table past its bound is emptied, not trimmed. That invalidates the iterator, hence the
        // second try_emplace, while fresh stays true and the flow is asked about as usual. SYNs
        // held in the old entries are lost; the applications' TCP sends them again.
        if (fresh && verdicts_.size() > kMaxVerdicts) {
          verdicts_.clear();
          it = verdicts_.try_emplace(key).first;
        }
        FlowVerdict& fv = it->second;
        if (fresh) {
          // Asked elsewhere; the SYN waits for the answer, and the loop goes on.
          std::vector<uint8_t> packet(v.Raw().begin(), v.Raw().end());
          // The rejector gets a copy, since it is asked on another executor while a retransmission
          // may replace the held buffer, and Settle later needs the original to send it on.
          fv.syn = std::move(b);
          task::Spawn(SessionExecutor(), Decide(shared_from_this(), key, std::move(packet)),
                      "tun reject check");
          co_return;
        }
        if (fv.verdict == Verdict::kPending) {
          fv.syn = std::move(b);  // a retransmission: the latest SYN waits instead
          co_return;
        }
        if (fv.verdict == Verdict::kReject) {
          // A known verdict is reused: the SYN is answered with a reset and the rejector is not
          // asked again. A pass falls through to OnSyn, and its entry stays, so later SYNs of the
          // pair skip the question until the table is emptied.
          stats_.rejected.fetch_add(1, std::memory_order_relaxed);
          if (Error err = tun_->WritePacket(tun::GenerateRstForTcpSynIPv60(v.Raw(), seg))) {
            log::Error("failed to write packet into tun", log::Err(err));
          }
          co_return;
        }
      }
      s = nat_.OnSyn({src, sport, dst, dport}, t.SequenceNumber(), clock::Now());
      // No port is free and no ended session could give one up. The SYN is dropped without an
      // answer, so the application's TCP retries and may succeed later.
      if (!s) {
        stats_.syn_no_port.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
    } else {
      s = nat_.Get({src, sport, dst, dport});
      if (!s) {
        not_found();
        co_return;
      }
    }
    if (v.Is6()) {
      v.SetSourceAddress(nat_ip6_);
      v.SetDestinationAddress(listen_ip6_);
      t.SetDestinationPort(listen_port6_);
    } else {
      v.SetSourceAddress(nat_ip4_);
      v.SetDestinationAddress(listen_ip4_);
      t.SetDestinationPort(listen_port4_);
    }
    t.SetSourcePort(s->nat_port);
  }
  const uint16_t new_addrs = gtcpip::Sum(v.DestinationBytes(), gtcpip::Sum(v.SourceBytes()));
  if (offload.IsRun()) {
    t.SetChecksum(gtcpip::PartialChecksumAdjust(t.Checksum(), old_addrs, new_addrs));
  } else {
    const uint16_t new_ports = gtcpip::SumAdd(t.SourcePort(), t.DestinationPort());
    t.SetChecksum(gtcpip::ChecksumAdjust(t.Checksum(), gtcpip::SumAdd(old_addrs, old_ports),
                                         gtcpip::SumAdd(new_addrs, new_ports)));
  }
  // The IPv4 header checksum covers the addresses, so it is redone after the rewrite. Both
  // directions end in a write to the same TUN, from where the system delivers the packet to the
  // listener or the application.
  v.ResetChecksum();
  stats_.tcp_translated.fetch_add(1, std::memory_order_relaxed);
  if (Error err = tun_->WriteOffloaded(std::move(b), offload); err && !closed_.load()) {
    log::Error("failed to write packet to tun device", log::Err(err));
  }
}

// Asks on a session executor, then hands the verdict to strand_, where verdicts_ is used; writing
// it from here would race with the packet loop.
asio::awaitable<void> TunSystemInbound::Decide(std::shared_ptr<TunSystemInbound> self, SrcDst key,
                                               std::vector<uint8_t> packet) {
  const bool reject = co_await AnswerIfRejected(self, std::move(packet));
  task::Spawn(self->strand_, Settle(self, std::move(key), reject), "tun reject verdict");
}

asio::awaitable<void> TunSystemInbound::Settle(std::shared_ptr<TunSystemInbound> self, SrcDst key,
                                               bool reject) {
  auto it = self->verdicts_.find(key);
  if (it == self->verdicts_.end()) co_return;  // the table started again meanwhile
  it->second.verdict = reject ? Verdict::kReject : Verdict::kPass;
  // Moved out first, as the table may change while the packet is processed. On a pass the SYN runs
  // through ProcessPacket again, finds kPass and gets its session; on a reject the answer was
  // already sent, and the SYN is dropped.
  buf::Buffer syn = std::move(it->second.syn);
  if (reject || syn.IsNull() || self->closed_.load()) co_return;
  co_await self->ProcessPacket(std::move(syn));
}

asio::awaitable<void> TunSystemInbound::DecideUdp(std::shared_ptr<TunSystemInbound> self,
                                                  std::string key, std::vector<uint8_t> packet) {
  const bool reject = co_await AnswerIfRejected(self, std::move(packet));
  task::Spawn(self->udp_strand_, SettleUdp(self, std::move(key), reject), "tun udp reject verdict");
}

asio::awaitable<void> TunSystemInbound::SettleUdp(std::shared_ptr<TunSystemInbound> self,
                                                  std::string key, bool reject) {
  auto it = self->udp_verdicts_.find(key);
  if (it == self->udp_verdicts_.end()) co_return;  // the table started again meanwhile
  it->second.verdict = reject ? Verdict::kReject : Verdict::kPass;
  // Moved to a local because the first packet's way through HandleUdpPacket erases this table
  // entry. With three held datagrams, the first makes the session and the other two are dispatched
  // to it, in order of arrival.
  std::vector<std::vector<uint8_t>> held = std::move(it->second.held);
  if (reject || self->closed_.load()) co_return;
  // The first makes the session (and takes the pair out of the table); the rest find it.
  for (auto& packet : held) {
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(packet.size()));
    b.Write(std::as_bytes(std::span(packet)));
    co_await self->HandleUdpPacket(std::move(b));
  }
}

asio::awaitable<void> TunSystemInbound::RejectUdp(std::shared_ptr<TunSystemInbound> self,
                                                  std::vector<uint8_t> packet) {
  co_await AnswerIfRejected(std::move(self), std::move(packet));
}

asio::awaitable<bool> TunSystemInbound::AnswerIfRejected(std::shared_ptr<TunSystemInbound> self,
                                                         std::vector<uint8_t> packet) {
  buf::Buffer reply = co_await self->rejector_->Reject(packet);
  // A null reply means the flow may pass. When the write below fails the verdict is still a
  // reject, so a flow is not let through for want of an answer.
  if (reply.IsNull()) co_return false;
  self->stats_.rejected.fetch_add(1, std::memory_order_relaxed);
  if (Error err = self->tun_->WritePacket(std::move(reply))) {
    log::Error("failed to write packet into tun", log::Err(err));
  }
  co_return true;
}

// Listeners and connections

asio::awaitable<void> TunSystemInbound::AcceptLoop(std::shared_ptr<TunSystemInbound> self,
                                                   std::shared_ptr<tcp::acceptor> a) {
  const std::string addr = [&] {
    boost::system::error_code ec;
    auto ep = a->local_endpoint(ec);
    return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
  }();
  while (true) {
    // Chosen before the accept, so that the socket is created on the same executor that HandleConn
    // then runs on. Any accept error ends the loop.
    task::Executor conn_ex = self->SessionExecutor();
    auto [ec, sock] = co_await a->async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!self->closed_.load()) {
        log::Error("listener failed to accept connection.", log::F("error", ec.message()),
                   log::F("addr", addr));
      }
      co_return;
    }
    task::Spawn(conn_ex, HandleConn(self, std::move(sock)), "tun connection");
  }
}

asio::awaitable<void> TunSystemInbound::HandleConn(std::shared_ptr<TunSystemInbound> self,
                                                   tcp::socket sock) {
  boost::system::error_code ec;
  const tcp::endpoint remote = sock.remote_endpoint(ec);
  const tcp::endpoint local = sock.local_endpoint(ec);
  // The peer address is the rewritten one, so its port is the translation port and leads back to
  // the true source and destination. Without a session the destination is unknown, and the socket
  // is closed.
  NatSessionPtr s = ec ? nullptr : self->nat_.FindByPort(remote.port());
  if (!s) {
    log::Error("failed to find a nat session",
               log::F("src", remote.address().to_string() + ":" + std::to_string(remote.port())),
               log::F("dst", local.address().to_string() + ":" + std::to_string(local.port())));
    sock.close(ec);
    co_return;
  }
  // From now on pruning skips the session. Without this, a connection still open 60 seconds after
  // its SYN would lose its translation when a later SYN prunes the table.
  self->nat_.MarkAccepted(s);
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<buf::TcpConn>(std::move(sock));
  auto [ctx, cancel] =
      inbound::GetCtx(self->ctx_, net::TCPDestination(s->src, s->sport),
                      net::TCPDestination(self->listen_ip4_, self->listen_port4_), self->tag_);
  ctx = context::WithValue(ctx, inbound::kRawConnKey, std::static_pointer_cast<buf::Conn>(conn));
  log::FromContext(ctx).Debug("", log::F("nat port", s->nat_port));
  i::StreamPtr rw = conn;
  Error err = co_await self->dispatcher_->HandleFlow(ctx, net::TCPDestination(s->dst, s->dport),
                                                     std::move(rw));
  cancel(err);
  log::FromContext(ctx).Debug("tcp session end", log::Err(err));
  // Has to come before Close, since it changes how closing ends the connection: the application
  // then sees a reset and does not take a cut-off answer for a complete one.
  if (proxy::DownlinkBroken(err)) proxy::ResetOnClose(conn->NativeHandle());
  conn->Close();
  conn.reset();
  self->nat_.MarkEnded(s);
  // The translation stays a while, so late packets of the closing connection still find it
  // (unless a full table takes its port over first).
  clock::Timer timer(co_await asio::this_coro::executor, kKeepAfterEnd);
  using namespace asio::experimental::awaitable_operators;
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto closed = self->ctx_.Wait();
  auto which = co_await (std::move(expiry) || std::move(closed));
  // Index 0 is the timer; on shutdown nothing is removed. If a full table has given the port to a
  // new connection meanwhile, Remove compares sessions and leaves the new entry alone.
  if (which.index() == 0 && !self->closed_.load()) {
    self->nat_.Remove(s);
    log::Debug("removed nat session");
  }
}

// UDP

asio::awaitable<void> TunSystemInbound::HandleUdp() {
  auto q = udp_queue_;
  while (true) {
    auto b = co_await q->Pop();
    if (!b) co_return;
    co_await HandleUdpPacket(std::move(*b));
  }
}

asio::awaitable<void> TunSystemInbound::HandleUdpPacket(buf::Buffer b) {
  auto bytes = ViewBytes(b);
  auto v = gtcpip::NewIPPacket(bytes);
  if (!v || v->PayloadLength() < gtcpip::kUDPHeaderLength) co_return;
  const gtcpip::UDP u(v->Payload());
  udp::Packet p;
  p.source = net::UDPDestination(v->SourceAddress(), u.SourcePort());
  p.target = net::UDPDestination(v->DestinationAddress(), u.DestinationPort());
  // The whole IP packet, for the rejector of a new source's first datagram, before the buffer's
  // start moves past the headers.
  std::vector<uint8_t> whole;
  // Copied only when it may be needed, for IPv6 from a source without a session. An empty vector
  // further down therefore also means that there is nothing to ask.
  if (rejector_ && v->Is6() && !sessions_.Get(p.source)) whole.assign(bytes.begin(), bytes.end());
  // Leaves the datagram's payload: 20 + 8 = 28 bytes go for a plain IPv4 header, 48 for IPv6
  // without extension headers.
  b.Advance(int32_t(v->HeaderLength() + gtcpip::kUDPHeaderLength));
  p.payload = std::move(b);

  // Queries to a configured DNS address skip the sessions and the rejector; they share dns_conn_,
  // whose answers DnsResponse writes back. Address and port both have to match, so port 53 of
  // another server is handled as normal UDP.
  if (dns_conn_ && p.target.port.Value() == 53) {
    for (const auto& d : dns_addrs_) {
      if (d == p.target) {
        if (Error err = co_await dns_conn_->WritePacket(std::move(p))) {
          log::Error("failed to dispatch dns message", log::Err(err));
        }
        co_return;
      }
    }
  }
  std::shared_ptr<UdpSession> s = sessions_.Get(p.source);
  if (!s) {
    if (rejector_ && !whole.empty()) {
      // Asked aside: datagrams of other sources go on while the router answers.
      std::string key = p.source.NetAddr() + ">" + p.target.NetAddr();
      auto [it, fresh] = udp_verdicts_.try_emplace(key);
      if (fresh && udp_verdicts_.size() > kMaxVerdicts) {
        udp_verdicts_.clear();
        it = udp_verdicts_.try_emplace(key).first;
      }
      UdpVerdict& uv = it->second;
      if (fresh) {
        std::vector<uint8_t> asked = whole;
        uv.held.push_back(std::move(whole));
        task::Spawn(SessionExecutor(),
                    DecideUdp(shared_from_this(), std::move(key), std::move(asked)),
                    "tun udp reject check");
        co_return;
      }
      if (uv.verdict == Verdict::kPending) {
        if (uv.held.size() < kHeldDatagrams) uv.held.push_back(std::move(whole));
        co_return;
      }
      if (uv.verdict == Verdict::kReject) {
        task::Spawn(SessionExecutor(), RejectUdp(shared_from_this(), std::move(whole)),
                    "tun udp reject");
        co_return;
      }
      udp_verdicts_.erase(it);  // passed: the session made below is the pair's
    }
    auto [ctx, cancel] = inbound::GetCtx(ctx_, p.source, p.target, tag_);
    // The first target decides the kind for the whole source, as sessions are found by source
    // alone. A source that starts with port 443 gets a SymmetricSession, and its later datagrams
    // go to that session whatever their target, until RunSession removes it.
    const bool symmetric = p.target.port.Value() == 443;
    std::weak_ptr<ResponseWriter> out =
        std::static_pointer_cast<ResponseWriter>(shared_from_this());
    if (symmetric) {
      s = std::make_shared<SymmetricSession>(ctx, cancel, p.source, p.target, out);
    } else {
      s = std::make_shared<FullConeSession>(ctx, cancel, p.source, out);
    }
    sessions_.Add(p.source, s);
    task::Spawn(SessionExecutor(), RunSession(shared_from_this(), s, p.target, symmetric),
                "tun udp session");
  }
  if (Error err = co_await s->Dispatch(std::move(p))) {
    log::FromContext(s->Ctx()).Error("failed to diapatch udp packet", log::Err(err));
  }
}

asio::awaitable<void> TunSystemInbound::RunSession(std::shared_ptr<TunSystemInbound> self,
                                                   std::shared_ptr<UdpSession> s,
                                                   net::Destination target, bool symmetric) {
  Error err;
  if (symmetric) {
    i::StreamPtr rw = std::static_pointer_cast<SymmetricSession>(s);
    err = co_await self->dispatcher_->HandleFlow(s->Ctx(), target, std::move(rw));
  } else {
    i::PacketStreamPtr rw = std::static_pointer_cast<FullConeSession>(s);
    err = co_await self->dispatcher_->HandlePacketConn(s->Ctx(), target, std::move(rw));
  }
  // Once the dispatcher is done the source is free again: its next datagram makes a new session,
  // with a new choice of kind.
  self->sessions_.CloseAndRemove(s->Src(), s.get());
  if (err && !errors::Is(err, ErrClosed())) {
    log::FromContext(s->Ctx()).Debug(
        symmetric ? "failed to handle udpSessionSymetric" : "failed to handle udpSessionFullCone",
        log::Err(err));
  }
}

asio::awaitable<void> TunSystemInbound::DnsResponse() {
  auto conn = dns_conn_;
  // End of stream or closing ends the loop; another read error is logged and reading goes on, so
  // one failed read does not stop the answers after it.
  while (!closed_.load()) {
    auto p = co_await conn->ReadPacket();
    if (!p) {
      if (errors::Is(p.error(), errors::Eof())) co_return;
      if (closed_.load()) co_return;
      log::Error("failed to read dns response", log::Err(p.error()));
      continue;
    }
    WriteResponse(std::move(*p));
  }
}

}  // namespace quarl::system
