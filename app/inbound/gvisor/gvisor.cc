#include "app/inbound/gvisor/gvisor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "app/inbound/context.h"
#include "common/clock/timer.h"
#include "common/log/counted.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/sync/wait_queue.h"
#include "common/udp/ip_packet.h"
#include "common/udp/link.h"
#include "proxy/relay.h"
#include "tun/replies.h"

namespace quarl::gvisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A hash table keeps the bucket array of its largest size after its entries go. A spray of
// destinations from one source would then leave every table it passed through at the size of the
// per-source bound for as long as the inbound lives, so a table that has emptied to an eighth of
// its buckets gives them back.
template <typename Map>
void ShrinkIfSparse(Map& m) {
  constexpr size_t kKeep = 64;
  if (m.bucket_count() > kKeep && m.size() * 8 < m.bucket_count()) m.rehash(0);
}

const Error& ErrInboundClosed() {
  static const Error e = errors::New("closed");
  return e;
}

const Error& ErrUdpIdle() {
  static const Error e = errors::New("udp endpoint idle");
  return e;
}

gtcpip::Bytes ViewBytes(buf::Buffer& b) {
  auto s = b.Bytes();
  return gtcpip::Bytes(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

// The addresses and ports of a TCP packet are all the translation changes, so its checksums follow
// by adjustment.
struct Rewrite {
  gtcpip::IPPacket& v;
  gtcpip::TCP t;
  uint16_t old_sum;
  Rewrite(gtcpip::IPPacket& view)
      : v(view),
        t(view.Payload()),
        old_sum(
            gtcpip::SumAdd(gtcpip::Sum(view.DestinationBytes(), gtcpip::Sum(view.SourceBytes())),
                           gtcpip::SumAdd(t.SourcePort(), t.DestinationPort()))) {}
  void Apply(const net::Address& src, uint16_t sport, const net::Address& dst, uint16_t dport,
             bool partial = false) {
    const uint16_t old_addrs = gtcpip::Sum(v.DestinationBytes(), gtcpip::Sum(v.SourceBytes()));
    v.SetSourceAddress(src);
    v.SetDestinationAddress(dst);
    t.SetSourcePort(sport);
    t.SetDestinationPort(dport);
    v.ResetChecksum();
    if (partial) {
      // A run's checksum holds the pseudo-header's sum alone: only the addresses are in it.
      const uint16_t new_addrs = gtcpip::Sum(v.DestinationBytes(), gtcpip::Sum(v.SourceBytes()));
      t.SetChecksum(gtcpip::PartialChecksumAdjust(t.Checksum(), old_addrs, new_addrs));
      return;
    }
    const uint16_t new_sum =
        gtcpip::SumAdd(gtcpip::Sum(v.DestinationBytes(), gtcpip::Sum(v.SourceBytes())),
                       gtcpip::SumAdd(sport, dport));
    t.SetChecksum(gtcpip::ChecksumAdjust(t.Checksum(), old_sum, new_sum));
  }
};

bool ValidTcp(const gtcpip::IPPacket& v) {
  gtcpip::Bytes seg = v.Payload();
  return seg.size() >= gtcpip::kTCPMinHeaderLength &&
         gtcpip::TCP(seg).DataOffset() >= gtcpip::kTCPMinHeaderLength &&
         gtcpip::TCP(seg).DataOffset() <= seg.size();
}

}  // namespace

// One UDP endpoint: the datagrams of one (source, destination) pair, as a stream whose every
// buffer is one datagram. Replies written to it leave from the destination towards the source.
class UdpEndpoint final : public buf::DdlReaderWriter {
 public:
  // The datagrams an endpoint holds for its reader; more are dropped.
  static constexpr size_t kQueue = 256;
  UdpEndpoint(std::weak_ptr<TunGvisorInbound> in, net::Destination src, net::Destination dst)
      : in_(std::move(in)), src_(std::move(src)), dst_(std::move(dst)) {}
  ~UdpEndpoint() override { Close(); }

  const net::Destination& Src() const { return src_; }
  const net::Destination& Dst() const { return dst_; }

  bool Push(buf::Buffer b) {
    Touch();
    std::lock_guard lock(wq_.Mutex());
    if (closed_ || queue_.size() >= kQueue) return false;
    queue_.push_back(std::move(b));
    wq_.WakeAll();
    return true;
  }

  // The last datagram either way.
  void Touch() {
    last_ns_.store(clock::Now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  clock::TimePoint LastActive() const {
    return clock::TimePoint(clock::Duration(last_ns_.load(std::memory_order_relaxed)));
  }

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    for (;;) {
      clock::TimePoint deadline;
      uint64_t gen = 0;
      {
        std::lock_guard lock(wq_.Mutex());
        if (!queue_.empty()) {
          buf::MultiBuffer mb;
          while (!queue_.empty()) {
            mb.PushBack(std::move(queue_.front()));
            queue_.pop_front();
          }
          co_return mb;
        }
        if (closed_) co_return tl::unexpected(errors::Eof());
        deadline = deadline_;
        gen = deadline_gen_;
      }
      auto ready = [this, gen] { return closed_ || !queue_.empty() || deadline_gen_ != gen; };
      if (deadline == clock::TimePoint{}) {
        auto [ec] = co_await wq_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return tl::unexpected(errors::Eof());
        continue;
      }
      if (clock::Now() >= deadline) co_return tl::unexpected(buf::ErrTimeout());
      clock::Timer timer(co_await asio::this_coro::executor, deadline);
      auto wait = wq_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(wait) || std::move(expiry));
    }
  }

  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto in = in_.lock();
    if (!in) co_return ErrInboundClosed();
    Touch();
    for (auto& b : mb) {
      if (b.IsEmpty()) continue;
      if (Error err = in->WriteUdp(dst_, src_, std::move(b))) co_return err;
    }
    co_return Error();
  }

  asio::awaitable<Error> CloseWrite() override { co_return Error(); }

  Error SetReadDeadline(clock::TimePoint t) override {
    std::lock_guard lock(wq_.Mutex());
    deadline_ = t;
    ++deadline_gen_;
    wq_.WakeAll();
    return {};
  }

  void Close() {
    std::deque<buf::Buffer> dropped;
    std::lock_guard lock(wq_.Mutex());
    closed_ = true;
    dropped.swap(queue_);
    wq_.WakeAll();
  }
  // Takes no more datagrams; the reader still gets those queued, then the end.
  void End() {
    std::lock_guard lock(wq_.Mutex());
    closed_ = true;
    wq_.WakeAll();
  }

 private:
  std::weak_ptr<TunGvisorInbound> in_;
  net::Destination src_, dst_;
  std::atomic<int64_t> last_ns_{clock::Now().time_since_epoch().count()};
  sync::WaitQueue wq_;  // its lock guards the fields below
  std::deque<buf::Buffer> queue_;
  bool closed_ = false;
  clock::TimePoint deadline_{};
  uint64_t deadline_gen_ = 0;
};

// The endpoints of one source whose first destination was not port 53 or 443: one packet session
// for the dispatcher, replies sorted back to the endpoint of the remote they come from.
class UdpSession0 {
 public:
  Context ctx;
  context::CancelFunc cancel;
  net::Destination src;
  std::shared_ptr<udp::PacketLink> l1, l2;

  void AddRW(const net::Destination& dst, std::shared_ptr<UdpEndpoint> ep) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      ep->Close();
      return;
    }
    dst_to_rw_[dst] = std::move(ep);
  }
  // Whether the session has no endpoint left.
  bool RemoveRW(const net::Destination& dst, const UdpEndpoint* ep) {
    std::unique_lock lock(mu_);
    auto it = dst_to_rw_.find(dst);
    if (it != dst_to_rw_.end() && (!ep || it->second.get() == ep)) {
      dst_to_rw_.erase(it);
      ShrinkIfSparse(dst_to_rw_);
    }
    return dst_to_rw_.empty();
  }
  std::shared_ptr<UdpEndpoint> Find(const net::Destination& dst) const {
    std::shared_lock lock(mu_);
    auto it = dst_to_rw_.find(dst);
    return it == dst_to_rw_.end() ? nullptr : it->second;
  }
  bool IsClosed() const {
    std::shared_lock lock(mu_);
    return closed_;
  }
  // Ends the session: its link and every endpoint still in it.
  void Close() {
    std::unordered_map<net::Destination, std::shared_ptr<UdpEndpoint>> eps;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      eps.swap(dst_to_rw_);
    }
    l1->Close();
    l2->Close();
    for (auto& [d, ep] : eps) ep->Close();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<net::Destination, std::shared_ptr<UdpEndpoint>> dst_to_rw_;
  bool closed_ = false;
};

// Life cycle

TunGvisorInbound::TunGvisorInbound(task::Executor ex, GvisorInboundOption opt)
    : ex_(std::move(ex)), opt_(std::move(opt)) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

TunGvisorInbound::~TunGvisorInbound() = default;

std::shared_ptr<TunGvisorInbound> TunGvisorInbound::New(task::Executor ex,
                                                        GvisorInboundOption opt) {
  return std::shared_ptr<TunGvisorInbound>(new TunGvisorInbound(std::move(ex), std::move(opt)));
}

task::Executor TunGvisorInbound::SessionExecutor() {
  if (opt_.session_ex) return opt_.session_ex();
  return task::NewStrand(ex_);
}

Error TunGvisorInbound::Start() {
  Error result;
  std::call_once(start_once_, [&] {
    if (!opt_.link) {
      result = errors::New("failed to create NIC: no link endpoint");
      return;
    }
    const auto& dev = opt_.link->Device();
    ip4_ = dev->IP4();
    ip6_ = dev->IP6();
    if (ip4_) nat4_ = gtcpip::NextAddress(ip4_);
    if (ip6_) nat6_ = gtcpip::NextAddress(ip6_);
    lwip::NetifConfig cfg;
    cfg.ip4 = ip4_;
    cfg.ip6 = ip6_;
    cfg.mtu = opt_.link->MTU();
    std::weak_ptr<TunGvisorInbound> weak = shared_from_this();
    cfg.output = [weak](buf::Buffer b, uint16_t run_mss) {
      if (auto self = weak.lock()) self->HandleStackOutput(std::move(b), run_mss);
    };
    cfg.coalesce = opt_.link->Device()->TakesRuns();
    cfg.accept = [weak](std::shared_ptr<lwip::TcpConn> c) {
      auto self = weak.lock();
      return self && self->Accept(std::move(c));
    };
    cfg.init_check = opt_.nic_check;
    auto n = lwip::Netif::New(std::move(cfg));
    if (!n) {
      result = n.error();
      return;
    }
    netif_ = std::move(*n);
    log::Info("", log::F("nicID", uint64_t(netif_->ListenPort())));
    opt_.link->Attach([weak](buf::Buffer b) {
      if (auto self = weak.lock()) self->ProcessPacket(std::move(b));
    });
    result = opt_.link->Start();
  });
  return result;
}

Error TunGvisorInbound::Close() {
  if (closed_.exchange(true)) return {};
  if (opt_.on_close) opt_.on_close();
  cancel_(ErrInboundClosed());
  if (opt_.link) opt_.link->Attach(nullptr);
  std::vector<std::shared_ptr<UdpSession0>> sessions;
  std::vector<std::shared_ptr<UdpEndpoint>> eps;
  {
    std::unique_lock lock(udp_mu_);
    for (auto& [k, s] : sessions_) sessions.push_back(s);
    for (auto& [k, e] : endpoints_) eps.push_back(e);
    sessions_.clear();
    endpoints_.clear();
    per_source_.clear();
  }
  for (auto& s : sessions) s->Close();
  for (auto& e : eps) e->Close();
  // Removing the netif aborts every connection lwIP still holds on it.
  netif_.reset();
  log::Debug("stack closed");
  log::Debug("endpoints closed");
  if (opt_.link) opt_.link->Close();
  log::Debug("link endpoint closed");
  return {};
}

// The packet path

void TunGvisorInbound::ProcessPacket(buf::Buffer b) {
  stats_.packets.fetch_add(1, std::memory_order_relaxed);
  if (closed_.load()) return;
  auto v = gtcpip::NewIPPacket(ViewBytes(b));
  if (!v) {
    stats_.invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (system::Reassembler::IsFragment(*v)) {
    // Transport headers are read from whole datagrams only (lwIP gets whole ones too).
    b = frags_.Add(std::move(b), *v);
    if (b.IsNull()) return;
    v = gtcpip::NewIPPacket(ViewBytes(b));
    if (!v) return;
  }
  switch (v->TransportProtocol()) {
    case gtcpip::kProtocolTCP:
      if (opt_.udp_only) return;
      HandleTcpPacket(std::move(b), *v);
      return;
    case gtcpip::kProtocolUDP:
      if (opt_.tcp_only) return;
      HandleUdpPacket(std::move(b), *v);
      return;
    case gtcpip::kProtocolICMP:
    case gtcpip::kProtocolICMPv6:
      HandleIcmp(std::move(b), *v);
      return;
    default:
      return;
  }
}

// `v` views the bytes of `b`, which lwIP takes as they are.
void TunGvisorInbound::HandleTcpPacket(buf::Buffer b, gtcpip::IPPacket v) {
  if (!ValidTcp(v) || !netif_) {
    stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool six = v.Is6();
  if ((six && !ip6_) || (!six && !ip4_)) {
    stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  gtcpip::TCP t(v.Payload());
  const system::SrcDst pair{v.SourceAddress(), t.SourcePort(), v.DestinationAddress(),
                            t.DestinationPort()};
  system::NatSessionPtr s;
  if ((t.Flags() & gtcpip::kTCPFlagSyn) && !(t.Flags() & gtcpip::kTCPFlagAck)) {
    s = nat_.OnSyn(pair, t.SequenceNumber(), clock::Now());
  } else {
    s = nat_.Get(pair);
  }
  if (!s) {
    stats_.tcp_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Rewrite rw(v);
  rw.Apply(six ? nat6_ : nat4_, s->nat_port, six ? ip6_ : ip4_, netif_->ListenPort());
  stats_.tcp_in.fetch_add(1, std::memory_order_relaxed);
  // Bytes behind the packet (none from a device) would read as more data.
  if (const size_t len = v.HeaderLength() + v.Payload().size(); len < size_t(b.Len())) {
    b.Truncate(int32_t(len));
  }
  netif_->Input(std::move(b));
}

// Runs under lwIP's core lock: rewrites and queues, nothing else.
void TunGvisorInbound::HandleStackOutput(buf::Buffer b, uint16_t run_mss) {
  auto v = gtcpip::NewIPPacket(ViewBytes(b));
  if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP || !ValidTcp(*v)) return;
  gtcpip::TCP t(v->Payload());
  system::NatSessionPtr s = nat_.FindByPort(t.DestinationPort());
  if (!s) return;
  Rewrite rw(*v);
  rw.Apply(s->dst, s->dport, s->src, s->sport, run_mss != 0);
  stats_.tcp_out.fetch_add(1, std::memory_order_relaxed);
  tun::Offload off;
  if (run_mss) {
    off.gso_type = v->Is6() ? 4 : 1;  // the kernel's TCP over IPv6 / IPv4
    off.hdr_len = uint16_t(v->HeaderLength() + t.DataOffset());
    off.gso_size = run_mss;
    off.csum_start = uint16_t(v->HeaderLength());
    off.csum_offset = 16;
  }
  if (Error err = opt_.link->Write(std::move(b), off)) {
    stats_.out_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs under lwIP's core lock: finds the connection's translation and starts its task.
bool TunGvisorInbound::Accept(std::shared_ptr<lwip::TcpConn> conn) {
  if (closed_.load() || !opt_.handler) return false;
  system::NatSessionPtr s = nat_.FindByPort(conn->RemotePort());
  if (!s) {
    static log::CountedLine line(log::Level::kError, "");
    line.Add(log::F("err", "no translation for the connection"));
    return false;
  }
  nat_.MarkAccepted(s);
  task::Spawn(SessionExecutor(), Handle(shared_from_this(), std::move(conn), std::move(s)),
              "tun connection");
  return true;
}

asio::awaitable<void> TunGvisorInbound::Handle(std::shared_ptr<TunGvisorInbound> self,
                                               std::shared_ptr<lwip::TcpConn> conn,
                                               system::NatSessionPtr s) {
  const net::Destination dst = net::TCPDestination(s->dst, s->dport);
  const net::Destination src = net::TCPDestination(s->src, s->sport);
  auto [ctx, cancel] = inbound::GetCtx(self->ctx_, src, dst, self->opt_.tag);
  i::StreamPtr rw = conn;
  Error err = co_await self->opt_.handler->HandleFlow(ctx, dst, std::move(rw));
  if (err) log::FromContext(ctx).Debug("", log::Err(err));
  cancel(err);
  if (proxy::DownlinkBroken(err)) conn->Abort();
  conn->Close();
  conn.reset();
  self->nat_.MarkEnded(s);
  // The translation stays a while, so late packets of the closing connection still find it
  // (unless a full table takes its port over first).
  clock::Timer timer(co_await asio::this_coro::executor, kKeepAfterEnd);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto closed = self->ctx_.Wait();
  co_await (std::move(expiry) || std::move(closed));
  self->nat_.Remove(s);
}

// ICMP: an echo request to any address is answered here.

void TunGvisorInbound::HandleIcmp(buf::Buffer b, const gtcpip::IPPacket& v) {
  const bool six = v.TransportProtocol() == gtcpip::kProtocolICMPv6;
  if (six != v.Is6()) return;
  gtcpip::Bytes msg = v.Payload();
  const uint8_t request = six ? 128 : 8;
  if (msg.size() < gtcpip::kICMPHeaderLength || msg[0] != request || msg[1] != 0) return;
  tun::MakeEchoReplyInPlace(v);
  stats_.icmp_answered.fetch_add(1, std::memory_order_relaxed);
  if (opt_.link->Write(std::move(b))) stats_.out_dropped.fetch_add(1, std::memory_order_relaxed);
}

// UDP

Error TunGvisorInbound::WriteUdp(const net::Destination& from, const net::Destination& to,
                                 buf::Buffer payload) {
  if (closed_.load()) return ErrInboundClosed();
  udp::Packet p;
  p.source = from;
  p.target = to;
  p.payload = std::move(payload);
  auto b = udp::UdpPacketToIpPacket(std::move(p));
  if (!b) return b.error();
  return opt_.link->Write(std::move(*b));
}

void TunGvisorInbound::HandleUdpPacket(buf::Buffer b, const gtcpip::IPPacket& v) {
  if (v.PayloadLength() < gtcpip::kUDPHeaderLength ||
      gtcpip::IsDisallowed(v.DestinationAddress())) {
    stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const gtcpip::UDP u(v.Payload());
  const uint32_t len = u.Length();
  if (len < gtcpip::kUDPHeaderLength || len > v.PayloadLength()) {
    stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  PairKey key{net::UDPDestination(v.SourceAddress(), u.SourcePort()),
              net::UDPDestination(v.DestinationAddress(), u.DestinationPort())};
  const int32_t drop = int32_t(b.Len()) - int32_t(v.HeaderLength() + len);
  b.Advance(int32_t(v.HeaderLength() + gtcpip::kUDPHeaderLength));
  if (drop > 0) b.Truncate(b.Len() - drop);
  stats_.udp.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<UdpEndpoint> ep, evicted;
  bool created = false;
  {
    std::unique_lock lock(udp_mu_);
    auto it = endpoints_.find(key);
    if (it != endpoints_.end()) {
      ep = it->second;
    } else {
      size_t& n = per_source_[key.src];
      if (n >= kEndpointsPerSource) {
        // The source's least recently used endpoint makes room.
        auto oldest = endpoints_.end();
        for (auto e = endpoints_.begin(); e != endpoints_.end(); ++e) {
          if (e->first.src != key.src) continue;
          if (oldest == endpoints_.end() ||
              e->second->LastActive() < oldest->second->LastActive()) {
            oldest = e;
          }
        }
        if (oldest != endpoints_.end()) {
          evicted = oldest->second;
          endpoints_.erase(oldest);
          --n;
          stats_.udp_evicted.fetch_add(1, std::memory_order_relaxed);
        }
      }
      ep = std::make_shared<UdpEndpoint>(weak_from_this(), key.src, key.dst);
      endpoints_.emplace(key, ep);
      ++n;
      created = true;
    }
  }
  if (evicted) evicted->End();
  if (!ep->Push(std::move(b))) stats_.udp_dropped.fetch_add(1, std::memory_order_relaxed);
  if (created) task::Spawn(SessionExecutor(), HandleUdp(shared_from_this(), ep), "tun udp");
}

void TunGvisorInbound::RemoveEndpoint(const UdpEndpoint* ep) {
  std::unique_lock lock(udp_mu_);
  auto it = endpoints_.find(PairKey{ep->Src(), ep->Dst()});
  if (it == endpoints_.end() || it->second.get() != ep) return;
  endpoints_.erase(it);
  ShrinkIfSparse(endpoints_);
  auto n = per_source_.find(ep->Src());
  if (n != per_source_.end() && --n->second == 0) per_source_.erase(n);
}

size_t TunGvisorInbound::UdpEndpoints() const {
  std::shared_lock lock(udp_mu_);
  return endpoints_.size();
}

size_t TunGvisorInbound::UdpSessions() const {
  std::shared_lock lock(udp_mu_);
  return sessions_.size();
}

asio::awaitable<void> TunGvisorInbound::HandleUdp(std::shared_ptr<TunGvisorInbound> self,
                                                  std::shared_ptr<UdpEndpoint> ep) {
  const uint16_t port = ep->Dst().port.Value();
  if (port == 53 || port == 443) {
    auto [ctx, cancel] = inbound::GetCtx(self->ctx_, ep->Src(), ep->Dst(), self->opt_.tag);
    i::StreamPtr rw = ep;
    Error err = co_await self->opt_.handler->HandleFlow(ctx, ep->Dst(), std::move(rw));
    if (err) {
      static log::CountedLine line(log::Level::kError, "failed to handle UDP connection");
      line.Add(log::Err(err));
    }
    cancel(err);
  } else {
    co_await HandleUdpPacketConn(self, ep);
  }
  ep->Close();
  self->RemoveEndpoint(ep.get());
}

void TunGvisorInbound::DeleteSession(const std::shared_ptr<UdpSession0>& s) {
  {
    std::unique_lock lock(udp_mu_);
    auto it = sessions_.find(s->src);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->Close();
}

asio::awaitable<void> TunGvisorInbound::HandleUdpPacketConn(std::shared_ptr<TunGvisorInbound> self,
                                                            std::shared_ptr<UdpEndpoint> ep) {
  const net::Destination src = ep->Src();
  const net::Destination dst = ep->Dst();
  log::Debug("udp packet conn", log::F("src", src.NetAddr()), log::F("dest", dst.NetAddr()));
  std::shared_ptr<UdpSession0> s;
  bool created = false;
  {
    std::unique_lock lock(self->udp_mu_);
    auto it = self->sessions_.find(src);
    if (it != self->sessions_.end() && !it->second->ctx.Done()) {
      s = it->second;
    } else if (!self->closed_.load()) {
      // (A session that is ending gives way to a new one.)
      if (it != self->sessions_.end()) self->sessions_.erase(it);
      s = std::make_shared<UdpSession0>();
      std::tie(s->ctx, s->cancel) = inbound::GetCtx(self->ctx_, src, dst, self->opt_.tag);
      std::tie(s->l1, s->l2) = udp::NewLink(10);
      s->src = src;
      self->sessions_[src] = s;
      created = true;
    }
  }
  if (!s) co_return;
  if (created) {
    task::Spawn(
        self->SessionExecutor(),
        [self, s, dst]() -> asio::awaitable<void> {
          i::PacketStreamPtr l2 = s->l2;
          Error err = co_await self->opt_.handler->HandlePacketConn(s->ctx, dst, std::move(l2));
          if (err && !errors::Is(err, ErrInboundClosed())) {
            static log::CountedLine line(log::Level::kError, "failed to handle packet conn");
            line.Add(log::Err(err));
          }
          self->DeleteSession(s);
        },
        "tun udp session");
    task::Spawn(
        self->SessionExecutor(),
        [s]() -> asio::awaitable<void> {
          while (!s->IsClosed()) {
            auto p = co_await s->l1->ReadPacket();
            if (!p) {
              if (!s->IsClosed()) {
                static log::CountedLine line(log::Level::kError, "failed to read packet from link");
                line.Add(log::Err(p.error()));
              }
              co_return;
            }
            std::shared_ptr<UdpEndpoint> rw = s->Find(p->source);
            if (!rw) {
              log::FromContext(s->ctx).Debug("udp session0: no rw found",
                                             log::F("source", p->source.NetAddr()));
              continue;
            }
            buf::MultiBuffer mb(std::move(p->payload));
            if (Error err = co_await rw->WriteMultiBuffer(std::move(mb))) {
              s->RemoveRW(p->source, rw.get());
              static log::CountedLine line(log::Level::kError, "failed to write to rw");
              line.Add(log::Err(err));
            }
          }
        },
        "tun udp responses");
  }
  s->AddRW(dst, ep);
  // The endpoint ends on its own once no datagram passed either way for the idle time.
  auto reader = [s, ep, src, dst]() -> asio::awaitable<Error> {
    for (;;) {
      ep->SetReadDeadline(ep->LastActive() + kUdpIdle);
      auto mb = co_await ep->ReadMultiBuffer();
      if (!mb && errors::Is(mb.error(), buf::ErrTimeout())) {
        if (clock::Now() - ep->LastActive() < kUdpIdle) continue;  // a reply kept it
        co_return ErrUdpIdle();
      }
      if (!mb) {
        if (!errors::Is(mb.error(), errors::Eof())) {
          static log::CountedLine line(log::Level::kError, "failed to read packets from rw");
          line.Add(log::Err(mb.error()));
        }
        co_return mb.error();
      }
      while (buf::Buffer b = mb->PopFront()) {
        udp::Packet p;
        p.source = src;
        p.target = dst;
        p.payload = std::move(b);
        if (Error err = co_await s->l1->WritePacket(std::move(p))) {
          static log::CountedLine line(log::Level::kError, "failed to write packet to l1");
          line.Add(log::Err(err));
          co_return err;
        }
      }
    }
  };
  auto ended = s->ctx.Wait();
  auto run = reader();
  auto which = co_await (std::move(run) || std::move(ended));
  Error err = which.index() == 0 ? std::get<0>(which) : ErrInboundClosed();
  // The session ends with its last endpoint.
  if (s->RemoveRW(dst, ep.get())) {
    s->cancel(err);
    self->DeleteSession(s);
  }
}

}  // namespace quarl::gvisor
