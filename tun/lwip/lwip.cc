#include "tun/lwip/lwip.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/clock/timer.h"
#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/sync/wait_queue.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
}

// lwIP's checksum routine is a plain loop over 16-bit words, and it runs over every byte the
// stack takes and sends. The library calls it through the dynamic linker, so this definition over
// the TUN path's eight-bytes-at-a-time sum takes its place in the process. Its result is in
// network order, as the library's is.
extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  if (len <= 0) return 0;
  const uint16_t sum = quarl::gtcpip::Sum(
      quarl::gtcpip::ConstBytes(static_cast<const uint8_t*>(dataptr), size_t(len)));
  return lwip_htons(sum);
}

namespace quarl::lwip {

namespace asio = boost::asio;

const Error& ErrReset() {
  static const Error e = errors::New("connection reset by the peer");
  return e;
}
const Error& ErrClosed() {
  static const Error e = errors::New("use of closed connection");
  return e;
}

namespace {

std::atomic<size_t> g_netifs{0}, g_conns{0}, g_pcbs{0}, g_listeners{0}, g_lent{0};

// How deep the calling thread is inside the core lock: lwIP's own thread holds it while it runs
// timers and calls back, and a conn dropped inside a callback must not take it again.
thread_local int t_in_core = 0;

void StartOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> started;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
    started.get_future().wait();
  });
}

// What lwIP sent out of a netif while this thread held the core lock, sent on when the hold
// ends: consecutive segments of one stream leave as one run.
struct Outgoing {
  Netif* netif;
  const std::function<void(buf::Buffer, uint16_t)>* output;
  buf::Buffer b;
  uint16_t mss = 0;       // a run's segment size (its first segment's data); 0: a packet
  uint32_t next_seq = 0;  // where the run's next segment starts
  bool open = false;      // the run may grow: its segments so far are all `mss` long
  int segments = 1;
};
thread_local std::vector<Outgoing> t_outgoing;
thread_local bool t_batching = false;

void FlushOutgoing();

class CoreLock {
 public:
  CoreLock() {
    StartOnce();
    if (t_in_core == 0) {
      LOCK_TCPIP_CORE();
      taken_ = true;
      t_batching = true;
    }
    ++t_in_core;
  }
  ~CoreLock() {
    if (taken_) {
      FlushOutgoing();
      t_batching = false;
    }
    --t_in_core;
    if (taken_) UNLOCK_TCPIP_CORE();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

 private:
  bool taken_ = false;
};

// Marks a callback from lwIP: the core lock is held by whoever called it.
struct InCallback {
  InCallback() { ++t_in_core; }
  ~InCallback() { --t_in_core; }
};

net::Address FromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return net::Address::IPv6(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return net::Address::IPv4(b);
}

// Whether an IPv6 packet is a router solicitation or an MLD message (which the stack sends on its
// own and the TUN's side has no use for).
bool IsSolicitationOrMld(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return false;
  uint8_t next = p[6];
  size_t off = 40;
  if (next == 0) {  // hop-by-hop options (MLD carries the router alert)
    if (p.size() < off + 8) return false;
    next = p[off];
    off += (size_t(p[off + 1]) + 1) * 8;
  }
  if (next != 58 || p.size() <= off) return false;
  const uint8_t type = p[off];
  return type == 133 || type == 130 || type == 131 || type == 132 || type == 143;
}

// The receive window. The library opens at most its build's TCP_WND (64 KiB) through tcp_recved
// and offers a window scale of 1, which caps what a pcb can announce at 128 KiB: too little to
// keep a fast sender going while bytes cross from the device's thread to the reader's. Its pcbs
// announce windows by their own `rcv_scale`, so the netif offers a larger scale in its SYN-ACKs
// and each accepted pcb takes that scale and a larger window, which still opens only by what the
// reader took.
constexpr uint8_t kRecvScale = 4;
constexpr uint32_t kRecvWindow = 512 * 1024;
static_assert(kRecvWindow <= (uint32_t(0xFFFF) << kRecvScale));

// Offers kRecvScale in place of the library's scale in a SYN-ACK (a copy about to leave); false
// for other packets.
bool OfferOwnScale(std::span<std::byte> bytes) {
  auto raw = gtcpip::Bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  auto v = gtcpip::NewIPPacket(raw);
  if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP) return false;
  gtcpip::Bytes seg = v->Payload();
  if (seg.size() < 20) return false;
  gtcpip::TCP t(seg);
  // SYN-ACKs of accepted connections and SYNs of dialled ones (which take the scale once
  // connected).
  if (!(t.Flags() & gtcpip::kTCPFlagSyn) || t.DataOffset() > seg.size()) return false;
  for (size_t i = 20; i < t.DataOffset();) {
    const uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= t.DataOffset() || seg[i + 1] < 2) break;
    if (kind == 3 && seg[i + 1] == 3 && i + 2 < t.DataOffset()) {
      seg[i + 2] = kRecvScale;
      t.ResetChecksum(v->PseudoHeaderChecksum());
      return true;
    }
    i += seg[i + 1];
  }
  return false;
}

// What a connection may hold unacknowledged on its way out: more than the library's build gives
// (64 KiB) keeps a stream going across the round trip through the device and the peer, and no
// more than its queue of segments holds.
constexpr uint32_t kSendBuffer = uint32_t(TCP_SND_QUEUELEN - 4) * TCP_MSS;

// Opens the window by `len` bytes the reader took (core lock held), and tells the peer once the
// window grew by enough to be worth a segment.
void OpenWindow(tcp_pcb* pcb, uint32_t len) {
  if (!(pcb->flags & TF_WND_SCALE)) {
    while (len > 0) {
      const uint16_t n = uint16_t(std::min<uint32_t>(len, 0xFFFF));
      tcp_recved(pcb, n);
      len -= n;
    }
    return;
  }
  pcb->rcv_wnd = std::min(pcb->rcv_wnd + len, kRecvWindow);
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// The TCP segment an output packet holds, as far as joining runs goes.
struct SegmentView {
  size_t ih = 0, th = 0, data = 0;
  bool six = false;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kAck = 0x10, kPsh = 0x08;

// `p` holds the packet's first bytes (at least its headers); `total` is its length.
std::optional<SegmentView> ViewSegment(std::span<const uint8_t> p, size_t total) {
  if (p.empty() || total < p.size()) return std::nullopt;
  SegmentView v;
  v.six = (p[0] >> 4) == 6;
  if (v.six) {
    if (p.size() < 60 || p[6] != gtcpip::kProtocolTCP) return std::nullopt;
    v.ih = 40;
  } else {
    if ((p[0] >> 4) != 4 || p.size() < 40 || p[9] != gtcpip::kProtocolTCP) return std::nullopt;
    v.ih = size_t(p[0] & 0x0f) * 4;
    if (gtcpip::Load16(&p[6]) & 0x3fff) return std::nullopt;  // a fragment
  }
  if (p.size() < v.ih + 20) return std::nullopt;
  v.th = size_t(p[v.ih + 12] >> 4) * 4;
  if (v.th < 20 || v.ih + v.th > p.size()) return std::nullopt;
  v.data = total - v.ih - v.th;
  v.seq = gtcpip::Load32(&p[v.ih + 4]);
  v.flags = p[v.ih + 13];
  return v;
}

std::span<const uint8_t> BytesOf(const buf::Buffer& b) {
  auto s = b.Bytes();
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether segment `q` continues the run at the back: the same connection, addresses, header,
// acknowledgement and window, the next sequence number, no more data than the run's segments,
// and room left in one packet.
bool Continues(const Outgoing& run, std::span<const uint8_t> q, const SegmentView& qv) {
  if (!run.open || qv.data == 0 || qv.data > run.mss || qv.seq != run.next_seq) return false;
  if (qv.flags != kAck && qv.flags != (kAck | kPsh)) return false;
  auto r = BytesOf(run.b);
  const auto rv = ViewSegment(r, r.size());
  if (!rv || rv->six != qv.six || rv->ih != qv.ih || rv->th != qv.th) return false;
  if (r.size() + qv.data > 0xFFFF) return false;
  // Addresses: IPv4 from byte 12, IPv6 from byte 8, to the end of the header.
  const size_t at = qv.six ? 8 : 12;
  if (!std::equal(r.begin() + at, r.begin() + qv.ih, q.begin() + at)) return false;
  // The TCP header but for its sequence number, flags and checksum.
  const uint8_t* a = r.data() + rv->ih;
  const uint8_t* b = q.data() + qv.ih;
  if (!std::equal(a, a + 4, b) || !std::equal(a + 8, a + 13, b + 8) ||
      !std::equal(a + 14, a + 16, b + 14) || !std::equal(a + 18, a + rv->th, b + 18)) {
    return false;
  }
  return true;
}

// Gives a finished run its lengths and checksums: the IPv4 header's whole, the TCP one the
// pseudo-header's part only, which whoever cuts the run completes for each segment.
void SealRun(Outgoing& run) {
  auto s = run.b.Bytes();
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  const auto v = ViewSegment({p, s.size()}, s.size());
  const size_t tcp_len = s.size() - v->ih;
  if (v->six) {
    gtcpip::Store16(p + 4, uint16_t(tcp_len));
  } else {
    gtcpip::Store16(p + 2, uint16_t(s.size()));
    gtcpip::Store16(p + 10, 0);
    gtcpip::Store16(p + 10, uint16_t(~gtcpip::Sum(gtcpip::ConstBytes(p, v->ih))));
  }
  const gtcpip::ConstBytes src =
      v->six ? gtcpip::ConstBytes(p + 8, 16) : gtcpip::ConstBytes(p + 12, 4);
  const gtcpip::ConstBytes dst =
      v->six ? gtcpip::ConstBytes(p + 24, 16) : gtcpip::ConstBytes(p + 16, 4);
  gtcpip::Store16(p + v->ih + 16,
                  gtcpip::PseudoHeaderSum(src, dst, gtcpip::kProtocolTCP, uint32_t(tcp_len)));
}

void FlushOutgoing() {
  // Taken out first: an output function that made lwIP send would add to a fresh list.
  std::vector<Outgoing> out;
  out.swap(t_outgoing);
  for (Outgoing& o : out) {
    const bool run = o.segments > 1;
    if (run) SealRun(o);
    (*o.output)(std::move(o.b), run ? o.mss : 0);
  }
  out.clear();
  if (t_outgoing.empty()) t_outgoing.swap(out);  // keeps the capacity
}

}  // namespace

Usage CurrentUsage() {
  return Usage{g_netifs.load(), g_conns.load(), g_pcbs.load(), g_listeners.load(), g_lent.load()};
}

// Timestamps

namespace {

constexpr uint8_t kTsKind = 8, kTsLen = 10;
constexpr size_t kTsRoom = 12;  // NOP, NOP and the option: the header grows by three words

// Serial-number order of 32-bit sequence numbers and timestamps.
bool SerialLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

// The TCP segment of a whole packet as the timestamps see it: lengths from the IP header.
struct TcpSeg {
  size_t ih = 0, th = 0, end = 0;  // end: where the segment ends in the packet
  bool six = false;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  bool has_ts = false;
  uint32_t tsval = 0;
  uint32_t Data() const { return uint32_t(end - ih - th); }
};

std::optional<TcpSeg> ParseTcp(std::span<const uint8_t> p) {
  TcpSeg s;
  if (p.size() < 20) return std::nullopt;
  s.six = (p[0] >> 4) == 6;
  if (s.six) {
    if (p.size() < 40 || p[6] != gtcpip::kProtocolTCP) return std::nullopt;
    s.ih = 40;
    s.end = 40 + size_t(gtcpip::Load16(&p[4]));
  } else {
    if ((p[0] >> 4) != 4 || p[9] != gtcpip::kProtocolTCP) return std::nullopt;
    if (gtcpip::Load16(&p[6]) & 0x3fff) return std::nullopt;  // a fragment
    s.ih = size_t(p[0] & 0x0f) * 4;
    s.end = gtcpip::Load16(&p[2]);
    if (s.ih < 20) return std::nullopt;
  }
  if (s.end > p.size() || s.ih + 20 > s.end) return std::nullopt;
  const uint8_t* t = p.data() + s.ih;
  s.th = size_t(t[12] >> 4) * 4;
  if (s.th < 20 || s.ih + s.th > s.end) return std::nullopt;
  s.seq = gtcpip::Load32(t + 4);
  s.ack = gtcpip::Load32(t + 8);
  s.flags = t[13];
  for (size_t i = 20; i < s.th;) {
    const uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= s.th || t[i + 1] < 2 || i + t[i + 1] > s.th) break;
    if (kind == kTsKind && t[i + 1] == kTsLen) {
      s.has_ts = true;
      s.tsval = gtcpip::Load32(t + i + 2);
      break;
    }
    i += t[i + 1];
  }
  return s;
}

// A connection's 4-tuple from its own side: family, own address, peer's address, ports.
using TsKey = std::array<uint8_t, 37>;

TsKey MakeKey(bool six, std::span<const uint8_t> own, std::span<const uint8_t> peer,
              uint16_t own_port, uint16_t peer_port) {
  TsKey k{};
  k[0] = six ? 6 : 4;
  std::copy(own.begin(), own.end(), k.begin() + 1);
  std::copy(peer.begin(), peer.end(), k.begin() + 17);
  gtcpip::Store16(&k[33], own_port);
  gtcpip::Store16(&k[35], peer_port);
  return k;
}

TsKey PacketKey(std::span<const uint8_t> p, const TcpSeg& s, bool outgoing) {
  const size_t alen = s.six ? 16 : 4;
  const size_t src_at = s.six ? 8 : 12;
  auto src = p.subspan(src_at, alen), dst = p.subspan(src_at + alen, alen);
  const uint16_t sport = gtcpip::Load16(&p[s.ih]), dport = gtcpip::Load16(&p[s.ih + 2]);
  return outgoing ? MakeKey(s.six, src, dst, sport, dport) : MakeKey(s.six, dst, src, dport, sport);
}

struct TsKeyHash {
  size_t operator()(const TsKey& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

// The netif's millisecond clock.
uint32_t NowMillis() {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now().time_since_epoch())
          .count());
}

}  // namespace

struct Netif::Timestamps {
  struct Conn {
    TsKey key;
    bool on = false;        // negotiated; false while the netif's own SYN waits for its answer
    uint32_t offset = 0;    // the connection's own start of the clock, so as not to show uptime
    uint32_t recent = 0;    // TS.Recent: what the netif echoes
    uint32_t last_ack = 0;  // Last.ACK.sent
    bool acked = false;     // whether an ACK has gone out
    // The end of each side's FIN (the acknowledgement that covers it) once it was seen, and
    // whether that acknowledgement came: with both, the connection is over.
    std::optional<uint32_t> fin_out, fin_in;
    bool fin_out_acked = false, fin_in_acked = false;
  };
  std::list<Conn> order;  // oldest first
  std::unordered_map<TsKey, std::list<Conn>::iterator, TsKeyHash> by_key;

  Conn* Find(const TsKey& k) {
    auto it = by_key.find(k);
    return it == by_key.end() ? nullptr : &*it->second;
  }
  // Fresh state for a connection that starts, in place of any the tuple had.
  Conn& Start(const TsKey& k) {
    Erase(k);
    while (order.size() >= kMaxTimestamped) Erase(TsKey(order.front().key));
    order.push_back(Conn{k});
    order.back().offset = rand::Uint32();
    by_key.emplace(k, std::prev(order.end()));
    return order.back();
  }
  void Erase(const TsKey& k) {
    auto it = by_key.find(k);
    if (it == by_key.end()) return;
    order.erase(it->second);
    by_key.erase(it);
  }
  // Whether `c` ended with what just passed (it is gone then).
  bool EndIfDone(Conn& c) {
    if (!c.fin_out_acked || !c.fin_in_acked) return false;
    Erase(TsKey(c.key));
    return true;
  }
};

size_t Netif::TimestampedConnections() const {
  CoreLock core;
  return ts_ ? ts_->order.size() : 0;
}

// An outgoing packet: a SYN that opens a connection offers timestamps (echoing nothing), and
// every segment of a connection that has them carries the clock and TS.Recent. The option goes
// after lwIP's own (at most MSS and window scale, 8 bytes), before the data, which the buffer has
// room to move by.
void Netif::Stamp(buf::Buffer& packet) {
  auto bytes = packet.Bytes();
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  const auto s = ParseTcp({p, bytes.size()});
  if (!s) return;
  const TsKey key = PacketKey({p, bytes.size()}, *s, /*outgoing=*/true);
  const bool syn = s->flags & gtcpip::kTCPFlagSyn, ack = s->flags & gtcpip::kTCPFlagAck;
  Timestamps::Conn* c = ts_->Find(key);
  if (syn && !ack && !(c && !c->on)) c = &ts_->Start(key);  // a dial; a repeated SYN keeps it
  if (!c) return;
  if (s->th + kTsRoom <= 60 && s->end == bytes.size() && s->end + kTsRoom <= 0xFFFF &&
      packet.Available() >= int32_t(kTsRoom)) {
    packet.Extend(kTsRoom);
    bytes = packet.Bytes();
    p = reinterpret_cast<uint8_t*>(bytes.data());
    uint8_t* opt = p + s->ih + s->th;
    std::memmove(opt + kTsRoom, opt, s->Data());
    opt[0] = opt[1] = 1;
    opt[2] = kTsKind;
    opt[3] = kTsLen;
    gtcpip::Store32(opt + 4, NowMillis() + c->offset);
    gtcpip::Store32(opt + 8, c->on ? c->recent : 0);
    p[s->ih + 12] = uint8_t(((s->th + kTsRoom) / 4) << 4 | (p[s->ih + 12] & 0x0f));
    if (s->six) {
      gtcpip::Store16(p + 4, uint16_t(bytes.size() - 40));
    } else {
      gtcpip::Store16(p + 2, uint16_t(bytes.size()));
    }
    auto v = gtcpip::NewIPPacket(gtcpip::Bytes(p, bytes.size()));
    gtcpip::TCP(v->Payload()).ResetChecksum(v->PseudoHeaderChecksum());
    v->ResetChecksum();
  }
  if (s->flags & gtcpip::kTCPFlagRst) {
    ts_->Erase(key);
    return;
  }
  if (ack) {
    c->last_ack = s->ack;
    c->acked = true;
    if (c->fin_in && SerialLE(*c->fin_in, s->ack)) c->fin_in_acked = true;
  }
  if (s->flags & gtcpip::kTCPFlagFin) c->fin_out = s->seq + s->Data() + (syn ? 2 : 1);
  ts_->EndIfDone(*c);
}

// An incoming packet, before lwIP takes it: a SYN's option starts a connection with timestamps,
// the answer to the netif's own SYN settles whether its connection has them, and a segment of a
// connection that has them moves TS.Recent on when its TSval is newer and it starts at or before
// what the netif last acknowledged (the echo is then of the earliest segment not yet
// acknowledged, as a delayed acknowledgement should carry). Whether lwIP then accepts the segment
// is not known here; the tunnel's peer is authenticated, and lwIP drops what is outside the window.
void Netif::NoteIncoming(std::span<const uint8_t> packet) {
  const auto s = ParseTcp(packet);
  if (!s) return;
  const TsKey key = PacketKey(packet, *s, /*outgoing=*/false);
  const bool syn = s->flags & gtcpip::kTCPFlagSyn, ack = s->flags & gtcpip::kTCPFlagAck;
  if (syn && !ack) {
    if (!s->has_ts) {
      ts_->Erase(key);
      return;
    }
    Timestamps::Conn& c = ts_->Start(key);
    c.on = true;
    c.recent = s->tsval;
    return;
  }
  Timestamps::Conn* c = ts_->Find(key);
  if (!c) return;
  if (s->flags & gtcpip::kTCPFlagRst) {
    ts_->Erase(key);
    return;
  }
  if (syn && !c->on) {
    if (!s->has_ts) {  // the peer declined: none on this connection from now on
      ts_->Erase(key);
      return;
    }
    c->on = true;
    c->recent = s->tsval;
  }
  if (!c->on) return;
  if (s->has_ts && SerialLE(c->recent, s->tsval) && (!c->acked || SerialLE(s->seq, c->last_ack))) {
    c->recent = s->tsval;
  }
  if (ack && c->fin_out && SerialLE(*c->fin_out, s->ack)) c->fin_out_acked = true;
  if (s->flags & gtcpip::kTCPFlagFin) c->fin_in = s->seq + s->Data() + (syn ? 2 : 1);
  ts_->EndIfDone(*c);
}

namespace {

TsKey PcbKey(const tcp_pcb* pcb) {
  const net::Address own = FromLwip(pcb->local_ip), peer = FromLwip(pcb->remote_ip);
  return MakeKey(own.IsIPv6(), own.IP(), peer.IP(), pcb->local_port, pcb->remote_port);
}

}  // namespace

void Netif::FitTimestamps(tcp_pcb* pcb) {
  if (!ts_) return;
  const Timestamps::Conn* c = ts_->Find(PcbKey(pcb));
  if (!c || !c->on) return;
  pcb->mss = uint16_t(std::max<int>(int(pcb->mss) - int(kTsRoom), 1));
}

void Netif::ForgetTimestamps(const TcpConn& conn) {
  if (!ts_) return;
  ts_->Erase(MakeKey(conn.local_ip_.IsIPv6(), conn.local_ip_.IP(), conn.remote_ip_.IP(),
                     conn.local_port_, conn.remote_port_));
}

// Netif

Netif::Netif(NetifConfig cfg) : cfg_(std::move(cfg)) {}

Result<std::unique_ptr<Netif>> Netif::New(NetifConfig cfg) {
  if (cfg.tcp_timestamps && cfg.coalesce) {
    return tl::unexpected(errors::New("failed to create NIC: TCP timestamps do not go with runs"));
  }
  std::unique_ptr<Netif> self(new Netif(std::move(cfg)));
  self->netif_ = std::make_unique<struct netif>();
  if (self->cfg_.tcp_timestamps) self->ts_ = std::make_unique<Timestamps>();
  CoreLock lock;
  ip4_addr_t ip{}, mask{}, gw{};
  if (self->cfg_.ip4) {
    auto b = self->cfg_.ip4.IP();
    std::memcpy(&ip.addr, b.data(), 4);
  }
  if (!netif_add(
          self->netif_.get(), &ip, &mask, &gw, self.get(),
          [](struct netif* n) -> err_t { return static_cast<err_t>(Init(n)); }, ip_input)) {
    Error why = self->init_error_ ? self->init_error_ : errors::New("netif_add failed");
    return tl::unexpected(errors::New(fmt::format("failed to create NIC: {}", why.Message())));
  }
  g_netifs.fetch_add(1);
  struct netif* n = self->netif_.get();
  if (self->cfg_.ip6) {
    ip6_addr_t a6{};
    auto b = self->cfg_.ip6.IP();
    std::memcpy(a6.addr, b.data(), 16);
    s8_t idx = -1;
    if (netif_add_ip6_address(n, &a6, &idx) != ERR_OK || idx < 0) {
      return tl::unexpected(errors::New("failed to create NIC: no room for the IPv6 address"));
    }
    // No duplicate detection on a point-to-point device: the address is usable at once.
    netif_ip6_addr_set_state(n, idx, IP6_ADDR_PREFERRED);
  }
  netif_set_up(n);
  netif_set_link_up(n);

  tcp_pcb* l = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!l) return tl::unexpected(errors::New("failed to create NIC: no memory for a listener"));
  tcp_bind_netif(l, n);
  if (tcp_bind(l, IP_ANY_TYPE, 0) != ERR_OK) {
    tcp_abort(l);
    return tl::unexpected(errors::New("failed to create NIC: cannot bind the listener"));
  }
  const uint16_t port = l->local_port;
  err_t err = ERR_OK;
  tcp_pcb* lp = tcp_listen_with_backlog_and_err(l, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (!lp) {
    tcp_abort(l);
    return tl::unexpected(errors::New("failed to create NIC: cannot listen"));
  }
  tcp_arg(lp, self.get());
  tcp_accept(lp, [](void* arg, tcp_pcb* pcb, err_t e) -> err_t {
    return static_cast<err_t>(Accept(arg, pcb, e));
  });
  self->listener_ = lp;
  self->listen_port_ = port;
  g_listeners.fetch_add(1);
  return self;
}

Netif::~Netif() {
  if (!netif_) return;
  CoreLock lock;
  // Nothing of this netif's may be sent once it is gone (only this thread can hold any: another
  // thread's hold sent its own before it ended).
  std::erase_if(t_outgoing, [this](const Outgoing& o) { return o.netif == this; });
  if (listener_) {
    tcp_arg(listener_, nullptr);
    tcp_accept(listener_, nullptr);
    tcp_close(listener_);
    g_listeners.fetch_sub(1);
  }
  if (netif_->state == this) {
    // Removing the netif aborts the connections on its addresses.
    netif_remove(netif_.get());
    g_netifs.fetch_sub(1);
  }
}

int Netif::Init(struct netif* n) {
  InCallback in;
  auto* self = static_cast<Netif*>(n->state);
  if (self->cfg_.init_check) {
    if (Error err = self->cfg_.init_check()) {
      self->init_error_ = err;
      n->state = nullptr;
      return ERR_IF;
    }
  }
  n->name[0] = 'k';
  n->name[1] = 'v';
  const uint32_t mtu = self->cfg_.mtu ? self->cfg_.mtu : 1500;
  n->mtu = uint16_t(std::min<uint32_t>(mtu, 0xFFFF));
  n->mtu6 = n->mtu;
  n->flags = 0;  // point to point: no ARP, no neighbour discovery, no MLD
  n->output = [](struct netif* nif, struct pbuf* p, const ip4_addr_t*) -> err_t {
    return static_cast<err_t>(Output(nif, p));
  };
  n->output_ip6 = [](struct netif* nif, struct pbuf* p, const ip6_addr_t*) -> err_t {
    return static_cast<err_t>(Output(nif, p));
  };
  netif_set_ip6_autoconfig_enabled(n, 0);
  n->rs_count = 0;
  return ERR_OK;
}

int Netif::Output(struct netif* n, struct pbuf* p) {
  InCallback in;
  auto* self = static_cast<Netif*>(n->state);
  if (!self || !self->cfg_.output) return ERR_OK;
  const uint16_t len = p->tot_len;
  // One copy, from the pbuf into where the packet leaves from: the run it continues, or a
  // buffer of its own (a large one for data that more segments may join).
  if (t_batching && self->cfg_.coalesce) {
    uint8_t head[120];
    const uint16_t hn = pbuf_copy_partial(p, head, uint16_t(std::min<size_t>(len, sizeof head)), 0);
    auto h = std::span<const uint8_t>(head, hn);
    if (auto qv = ViewSegment(h, len)) {
      if (!t_outgoing.empty() && t_outgoing.back().netif == self &&
          Continues(t_outgoing.back(), h, *qv)) {
        Outgoing& run = t_outgoing.back();
        const uint16_t off = uint16_t(qv->ih + qv->th);
        auto dst = run.b.Extend(int32_t(qv->data));
        pbuf_copy_partial(p, dst.data(), uint16_t(qv->data), off);
        run.next_seq += uint32_t(qv->data);
        run.open = qv->data == run.mss;
        ++run.segments;
        // Whoever cuts the run sets the push flag on its last segment only.
        if (qv->flags & kPsh) {
          auto s = run.b.Bytes();
          reinterpret_cast<uint8_t*>(s.data())[qv->ih + 13] |= kPsh;
        }
        return ERR_OK;
      }
      // Data without a push is the middle of a write, with more to come: it starts a run.
      if (qv->data > 0 && qv->flags == kAck) {
        buf::Buffer b = buf::Buffer::NewForMinWritable(0xFFFF);
        auto dst = b.Extend(len);
        pbuf_copy_partial(p, dst.data(), len, 0);
        t_outgoing.push_back(Outgoing{self, &self->cfg_.output, std::move(b), uint16_t(qv->data),
                                      qv->seq + uint32_t(qv->data), true});
        return ERR_OK;
      }
    }
  }
  buf::Buffer b = buf::Buffer::NewForMinWritable(len + (self->ts_ ? int32_t(kTsRoom) : 0));
  auto dst = b.Extend(len);
  pbuf_copy_partial(p, dst.data(), len, 0);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(dst.data()), dst.size());
  if (IsSolicitationOrMld(bytes)) return ERR_OK;
  OfferOwnScale(dst);
  if (self->ts_) self->Stamp(b);
  if (t_batching) {
    // Behind what this hold has pending, so that packets keep their order.
    t_outgoing.push_back(Outgoing{self, &self->cfg_.output, std::move(b)});
    return ERR_OK;
  }
  self->cfg_.output(std::move(b), 0);
  return ERR_OK;
}

bool Netif::Input(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xFFFF) return false;
  const uint8_t version = packet[0] >> 4;
  if (version != 4 && version != 6) return false;
  CoreLock lock;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
  if (!p) return false;
  pbuf_take(p, packet.data(), uint16_t(packet.size()));
  return Feed(p);
}

namespace {

// A packet lent to lwIP in the buffer it was read into; the buffer goes back to its pool when
// lwIP frees the pbuf.
struct LentPbuf {
  struct pbuf_custom pc;  // first, so that the pbuf's address is the struct's
  buf::Buffer b;
  static void Free(struct pbuf* p) {
    delete reinterpret_cast<LentPbuf*>(p);
    g_lent.fetch_sub(1);
  }
};
static_assert(std::is_standard_layout_v<LentPbuf>);

}  // namespace

bool Netif::Input(buf::Buffer packet) {
  auto bytes = packet.Bytes();
  if (bytes.empty() || bytes.size() > 0xFFFF) return false;
  const uint8_t version = uint8_t(bytes[0]) >> 4;
  if (version != 4 && version != 6) return false;
  auto* lent = new LentPbuf{};
  g_lent.fetch_add(1);
  lent->pc.custom_free_function = &LentPbuf::Free;
  lent->b = std::move(packet);
  const auto len = uint16_t(bytes.size());
  CoreLock lock;
  struct pbuf* p = pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, &lent->pc, bytes.data(), len);
  if (!p) {
    LentPbuf::Free(&lent->pc.pbuf);
    return false;
  }
  return Feed(p);
}

bool Netif::Feed(struct pbuf* p) {
  // Both callers hand over one pbuf holding the whole packet.
  if (ts_) NoteIncoming({static_cast<const uint8_t*>(p->payload), p->len});
  if (netif_->input(p, netif_.get()) != ERR_OK) {
    pbuf_free(p);
    return false;
  }
  return true;
}

namespace {

// lwIP keeps each connection it closed first in TIME-WAIT for two maximum segment lifetimes (two
// minutes in Debian's build) on one list, which it searches for every segment that opens a
// connection and walks twice a second. Behind a TUN, where the stack closes first whenever a site
// does, thousands of short connections a second grow that list to hundreds of thousands, and the
// rate of new connections falls with every second of it (2,200 to 650 a second over 24 s of wrk).
// Past kMaxTimeWait the oldest go, as the kernel drops TIME-WAIT sockets past its bucket limit:
// lwIP's abort frees a connection in TIME-WAIT without sending anything. Under the core lock.
void TrimTimeWait() {
  size_t n = 0;
  tcp_pcb* last_kept = tcp_tw_pcbs;  // the newest are at the head
  while (last_kept != nullptr && ++n < kMaxTimeWait) last_kept = last_kept->next;
  if (last_kept == nullptr) return;
  while (tcp_pcb* old = last_kept->next) tcp_abort(old);  // unlinks it from the list
}

}  // namespace

size_t TimeWaitConnections() {
  CoreLock core;
  size_t n = 0;
  for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) ++n;
  return n;
}

int Netif::Accept(void* arg, tcp_pcb* pcb, int8_t err) {
  InCallback in;
  auto* self = static_cast<Netif*>(arg);
  if (err != ERR_OK || !pcb || !self) return ERR_VAL;
  TrimTimeWait();
  std::shared_ptr<TcpConn> conn(new TcpConn(pcb, self));
  self->FitTimestamps(pcb);
  if (!self->cfg_.accept || !self->cfg_.accept(conn)) {
    // No endpoint for it: the peer gets a reset.
    conn->Detach();
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ERR_OK;
}

namespace {

ip_addr_t ToLwip(const net::Address& a) {
  ip_addr_t out{};
  auto b = a.IP();
  if (a.IsIPv6()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  }
  return out;
}

}  // namespace

bool Netif::LocalAddress(bool v6, void* out) const {
  const net::Address& a = v6 ? cfg_.ip6 : cfg_.ip4;
  if (!a) return false;
  *static_cast<ip_addr_t*>(out) = ToLwip(a);
  return true;
}

// TcpConn

struct TcpConn::State {
  tcp_pcb* pcb = nullptr;  // core lock
  sync::WaitQueue wq;      // its lock guards the fields below (written under the core lock too)
  std::deque<struct pbuf*> rx;  // what lwIP received, each at most 64 KiB, in order
  bool eof = false;
  bool closed = false;
  bool connected = true;   // false while a dialled connection waits for its SYN-ACK
  Netif* netif = nullptr;  // core lock; the netif lives at least as long as the pcb
  Error err;
  uint64_t sent = 0;  // a count of send-buffer releases
  clock::TimePoint deadline{};
  uint64_t deadline_gen = 0;
};

TcpConn::TcpConn(tcp_pcb* pcb, Netif* netif) : st_(std::make_unique<State>()) {
  st_->pcb = pcb;
  st_->netif = netif;
  remote_ip_ = FromLwip(pcb->remote_ip);
  local_ip_ = FromLwip(pcb->local_ip);
  remote_port_ = pcb->remote_port;
  local_port_ = pcb->local_port;
  tcp_arg(pcb, this);
  tcp_recv(pcb, [](void* a, tcp_pcb* pc, struct pbuf* p, err_t e) -> err_t {
    return static_cast<err_t>(OnRecv(a, pc, p, e));
  });
  tcp_sent(pcb, [](void* a, tcp_pcb* pc, u16_t len) -> err_t {
    return static_cast<err_t>(OnSent(a, pc, len));
  });
  tcp_err(pcb, [](void* a, err_t e) { OnErr(a, e); });
  tcp_nagle_disable(pcb);
  // The scale the netif's SYN-ACK offered, and the whole window from the start (announced with
  // the next segment).
  if (pcb->flags & TF_WND_SCALE) {
    pcb->rcv_scale = kRecvScale;
    pcb->rcv_wnd = kRecvWindow;
  }
  // The library counts the send buffer down by what is written and up by what is acknowledged,
  // so a larger start is a larger buffer (its queue of segments stays bounded by its build).
  pcb->snd_buf = kSendBuffer;
  g_conns.fetch_add(1);
  g_pcbs.fetch_add(1);
}

TcpConn::~TcpConn() {
  Close();
  g_conns.fetch_sub(1);
}

void TcpConn::ForgetTimestamps() {
  if (st_->pcb && st_->netif) st_->netif->ForgetTimestamps(*this);
}

void TcpConn::Detach() {
  if (!st_->pcb) return;
  tcp_arg(st_->pcb, nullptr);
  tcp_recv(st_->pcb, nullptr);
  tcp_sent(st_->pcb, nullptr);
  tcp_err(st_->pcb, nullptr);
  st_->pcb = nullptr;
  g_pcbs.fetch_sub(1);
}

int TcpConn::OnRecv(void* arg, tcp_pcb* pcb, struct pbuf* p, int8_t err) {
  InCallback in;
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  State& st = *self->st_;
  std::lock_guard lock(st.wq.Mutex());
  if (!p || err != ERR_OK) {
    if (p) pbuf_free(p);
    st.eof = true;
  } else {
    st.rx.push_back(p);
  }
  st.wq.WakeAll();
  return ERR_OK;
}

int TcpConn::OnSent(void* arg, tcp_pcb*, uint16_t) {
  InCallback in;
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) return ERR_OK;
  State& st = *self->st_;
  std::lock_guard lock(st.wq.Mutex());
  ++st.sent;
  st.wq.WakeAll();
  return ERR_OK;
}

int TcpConn::OnConnected(void* arg, tcp_pcb* pcb, int8_t err) {
  InCallback in;
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) return ERR_OK;
  // The SYN offered the netif's scale (OfferOwnScale): the pcb takes it and its window now.
  if (pcb->flags & TF_WND_SCALE) {
    pcb->rcv_scale = kRecvScale;
    pcb->rcv_wnd = kRecvWindow;
  }
  self->local_ip_ = FromLwip(pcb->local_ip);
  self->local_port_ = pcb->local_port;
  if (err == ERR_OK && self->st_->netif) self->st_->netif->FitTimestamps(pcb);
  State& st = *self->st_;
  std::lock_guard lock(st.wq.Mutex());
  st.connected = true;
  if (err != ERR_OK && !st.err) st.err = ErrReset();
  st.wq.WakeAll();
  return ERR_OK;
}

asio::awaitable<Result<std::shared_ptr<TcpConn>>> Netif::DialTcp(net::Address ip, uint16_t port) {
  std::shared_ptr<TcpConn> conn;
  {
    CoreLock core;
    ip_addr_t local{};
    if (!LocalAddress(ip.IsIPv6(), &local)) {
      co_return tl::unexpected(
          errors::New(fmt::format("no local address for {}", ip.IsIPv6() ? "IPv6" : "IPv4")));
    }
    tcp_pcb* pcb = tcp_new_ip_type(ip.IsIPv6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) co_return tl::unexpected(errors::New("no memory for a TCP connection"));
    tcp_bind_netif(pcb, netif_.get());
    if (tcp_bind(pcb, &local, 0) != ERR_OK) {
      tcp_abort(pcb);
      co_return tl::unexpected(errors::New("cannot bind a TCP connection"));
    }
    conn.reset(new TcpConn(pcb, this));
    conn->st_->connected = false;
    conn->remote_ip_ = ip;
    conn->remote_port_ = port;
    ip_addr_t remote = ToLwip(ip);
    if (err_t e = tcp_connect(pcb, &remote, port,
                              [](void* a, tcp_pcb* p, err_t e) -> err_t {
                                return static_cast<err_t>(TcpConn::OnConnected(a, p, e));
                              });
        e != ERR_OK) {
      conn->Abort();
      co_return tl::unexpected(errors::New(fmt::format("tcp connect: {}", int(e))));
    }
  }
  TcpConn::State& st = *conn->st_;
  auto ready = [&st] { return st.connected || st.err || st.closed; };
  boost::system::error_code ec;
  for (;;) {
    auto [e] = co_await st.wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(st.wq.Mutex());
    if (e || ready()) {
      ec = e;
      break;
    }
  }
  {
    std::lock_guard lock(st.wq.Mutex());
    if (ec || st.closed) {
      co_return tl::unexpected(ErrClosed());
    }
    if (st.err) {
      Error err = st.err;
      co_return tl::unexpected(err);
    }
  }
  co_return conn;
}

// UdpPcb

struct UdpPcb::State {
  udp_pcb* pcb = nullptr;  // core lock
  sync::WaitQueue wq;      // its lock guards the fields below
  std::deque<Datagram> rx;
  bool closed = false;
};

UdpPcb::UdpPcb() : st_(std::make_unique<State>()) {}

UdpPcb::~UdpPcb() { Close(); }

Result<std::shared_ptr<UdpPcb>> Netif::OpenUdp(bool v6) {
  CoreLock core;
  ip_addr_t local{};
  if (!LocalAddress(v6, &local)) {
    return tl::unexpected(
        errors::New(fmt::format("no local address for {}", v6 ? "IPv6" : "IPv4")));
  }
  udp_pcb* pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return tl::unexpected(errors::New("no memory for a UDP socket"));
  udp_bind_netif(pcb, netif_.get());
  if (udp_bind(pcb, &local, 0) != ERR_OK) {
    udp_remove(pcb);
    return tl::unexpected(errors::New("cannot bind a UDP socket"));
  }
  std::shared_ptr<UdpPcb> u(new UdpPcb());
  u->st_->pcb = pcb;
  udp_recv(
      pcb,
      [](void* arg, udp_pcb* pc, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
        UdpPcb::OnRecv(arg, pc, p, addr, port);
      },
      u.get());
  return u;
}

void UdpPcb::OnRecv(void* arg, udp_pcb*, struct pbuf* p, const void* addr, uint16_t port) {
  InCallback in;
  auto* self = static_cast<UdpPcb*>(arg);
  if (!self || !p) {
    if (p) pbuf_free(p);
    return;
  }
  Datagram d;
  d.payload = buf::Buffer::NewForMinWritable(p->tot_len);
  auto dst = d.payload.Extend(p->tot_len);
  pbuf_copy_partial(p, dst.data(), p->tot_len, 0);
  pbuf_free(p);
  d.ip = FromLwip(*static_cast<const ip_addr_t*>(addr));
  d.port = port;
  State& st = *self->st_;
  std::lock_guard lock(st.wq.Mutex());
  if (st.closed || st.rx.size() >= 512) return;
  st.rx.push_back(std::move(d));
  st.wq.WakeAll();
}

Error UdpPcb::SendTo(std::span<const std::byte> payload, const net::Address& ip, uint16_t port) {
  if (payload.size() > 0xFFFF) return errors::New("datagram too large");
  CoreLock core;
  if (!st_->pcb) return ErrClosed();
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(payload.size()), PBUF_RAM);
  if (!p) return errors::New("no memory for a datagram");
  pbuf_take(p, payload.data(), uint16_t(payload.size()));
  ip_addr_t to = ToLwip(ip);
  err_t e = udp_sendto(st_->pcb, p, &to, port);
  pbuf_free(p);
  if (e != ERR_OK) return errors::New(fmt::format("udp send: {}", int(e)));
  return {};
}

asio::awaitable<Result<UdpPcb::Datagram>> UdpPcb::Receive() {
  State& st = *st_;
  for (;;) {
    {
      std::lock_guard lock(st.wq.Mutex());
      if (st.closed) co_return tl::unexpected(ErrClosed());
      if (!st.rx.empty()) {
        Datagram d = std::move(st.rx.front());
        st.rx.pop_front();
        co_return d;
      }
    }
    auto ready = [&st] { return !st.rx.empty() || st.closed; };
    auto [ec] = co_await st.wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(ErrClosed());
  }
}

void UdpPcb::Close() {
  State& st = *st_;
  {
    CoreLock core;
    if (st.pcb) {
      udp_recv(st.pcb, nullptr, nullptr);
      udp_remove(st.pcb);
      st.pcb = nullptr;
    }
  }
  std::lock_guard lock(st.wq.Mutex());
  st.rx.clear();
  st.closed = true;
  st.wq.WakeAll();
}

void TcpConn::OnErr(void* arg, int8_t) {
  InCallback in;
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) return;
  State& st = *self->st_;
  // lwIP has freed the pcb already.
  self->ForgetTimestamps();
  st.pcb = nullptr;
  g_pcbs.fetch_sub(1);
  std::lock_guard lock(st.wq.Mutex());
  if (!st.err) st.err = ErrReset();
  st.wq.WakeAll();
}

asio::awaitable<Result<buf::MultiBuffer>> TcpConn::ReadMultiBuffer() {
  State& st = *st_;
  for (;;) {
    clock::TimePoint deadline;
    uint64_t gen = 0;
    std::deque<struct pbuf*> taken;
    {
      std::lock_guard lock(st.wq.Mutex());
      if (st.closed) co_return tl::unexpected(ErrClosed());
      if (!st.rx.empty()) {
        taken.swap(st.rx);
      } else {
        if (st.err) co_return tl::unexpected(st.err);
        if (st.eof) co_return tl::unexpected(errors::Eof());
        deadline = st.deadline;
        gen = st.deadline_gen;
      }
    }
    if (!taken.empty()) {
      // lwIP let go of these pbufs when it handed them over: they are copied without its lock,
      // which the device's reader needs meanwhile, and the window opens once they are taken.
      buf::MultiBuffer mb;
      uint32_t total = 0;
      for (struct pbuf* p : taken) {
        for (struct pbuf* q = p; q; q = q->next) {
          auto src = std::span(static_cast<const std::byte*>(q->payload), q->len);
          while (!src.empty()) {
            if (mb.Size() == 0 || mb.Back().IsFull()) mb.PushBack(buf::Buffer::New());
            buf::Buffer& b = mb.Back();
            const size_t n = std::min(src.size(), size_t(b.Available()));
            b.Write(src.first(n));
            src = src.subspan(n);
          }
        }
        total += p->tot_len;
      }
      CoreLock core;
      for (struct pbuf* p : taken) pbuf_free(p);
      if (st.pcb) OpenWindow(st.pcb, total);
      co_return mb;
    }
    auto ready = [&st, gen] {
      return !st.rx.empty() || st.eof || st.err || st.closed || st.deadline_gen != gen;
    };
    if (deadline == clock::TimePoint{}) {
      auto [ec] = co_await st.wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return tl::unexpected(ErrClosed());
      continue;
    }
    if (clock::Now() >= deadline) co_return tl::unexpected(buf::ErrTimeout());
    clock::Timer timer(co_await asio::this_coro::executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto wait = st.wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(wait) || std::move(expiry));
  }
}

Error TcpConn::SetReadDeadline(clock::TimePoint t) {
  State& st = *st_;
  std::lock_guard lock(st.wq.Mutex());
  st.deadline = t;
  ++st.deadline_gen;
  st.wq.WakeAll();
  return {};
}

asio::awaitable<Error> TcpConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  State& st = *st_;
  // As much of the buffers as the send buffer takes goes in under one hold of the lock and one
  // tcp_output, so that the segments leave together; only the last piece asks for a push.
  size_t i = 0, off = 0;
  const size_t count = mb.Size();
  while (i < count) {
    uint64_t sent = 0;
    {
      CoreLock core;
      {
        std::lock_guard lock(st.wq.Mutex());
        if (st.closed) co_return ErrClosed();
        if (st.err) co_return st.err;
        sent = st.sent;
      }
      if (!st.pcb) co_return ErrClosed();
      while (i < count) {
        auto bytes = mb[i].Bytes();
        if (off >= bytes.size()) {
          ++i;
          off = 0;
          continue;
        }
        const size_t room = tcp_sndbuf(st.pcb);
        if (room == 0 || tcp_sndqueuelen(st.pcb) >= TCP_SND_QUEUELEN) break;
        const uint16_t n = uint16_t(std::min<size_t>({room, bytes.size() - off, 0xFFFF}));
        const bool more = off + n < bytes.size() || i + 1 < count;
        const err_t e = tcp_write(st.pcb, bytes.data() + off, n,
                                  TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
        if (e == ERR_MEM) break;
        if (e != ERR_OK) co_return errors::New(fmt::format("tcp write: {}", int(e)));
        off += n;
      }
      tcp_output(st.pcb);
    }
    if (i == count) break;
    // The send buffer is full: wait until the peer acknowledged some of it.
    auto ready = [&st, sent] { return st.sent != sent || st.err || st.closed; };
    auto [ec] = co_await st.wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrClosed();
  }
  co_return Error();
}

asio::awaitable<Error> TcpConn::CloseWrite() {
  CoreLock core;
  if (!st_->pcb) co_return Error();
  tcp_shutdown(st_->pcb, 0, 1);
  co_return Error();
}

Error TcpConn::Close() {
  State& st = *st_;
  CoreLock core;
  if (tcp_pcb* pcb = st.pcb) {
    // A connection not yet established goes at once; one that is keeps its timestamps through
    // its FINs, and they go once both are acknowledged or a reset ends it.
    if (pcb->state < ESTABLISHED) ForgetTimestamps();
    Detach();
    // Segments queued past a gap can no longer reach a reader. Where the close sends a FIN
    // (nothing unread, no scaled window), the library keeps them until the peer ends the
    // connection or the FIN's retransmissions give up, minutes with a silent peer, and each pins
    // the buffer it was lent in: they go now.
    tcp_free_ooseq(pcb);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);  // its reset ends the timestamps
  }
  std::lock_guard lock(st.wq.Mutex());
  for (struct pbuf* p : st.rx) pbuf_free(p);
  st.rx.clear();
  st.closed = true;
  st.wq.WakeAll();
  return {};
}

void TcpConn::Abort() {
  State& st = *st_;
  CoreLock core;
  if (tcp_pcb* pcb = st.pcb) {
    ForgetTimestamps();  // no reset leaves a connection that is not established
    Detach();
    tcp_abort(pcb);
  }
  std::lock_guard lock(st.wq.Mutex());
  if (!st.err) st.err = ErrReset();
  st.wq.WakeAll();
}

}  // namespace quarl::lwip
