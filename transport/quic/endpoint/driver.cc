#include "transport/quic/endpoint/driver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <tuple>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/task/task.h"
#include "common/udp/arrival.h"

namespace quarl::quic::endpoint {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxDatagram = 1500;
// Datagrams taken from the kernel in one system call.
constexpr size_t kBatch = 16;
// Datagrams gathered by one flush before they go to the kernel: as many full-size packets as
// one segmentation-offload send carries.
constexpr size_t kSendBatch = 44;
// The bytes one segmented send may carry (a UDP datagram's limit, with room to spare), and the
// segments (the kernel's UDP_MAX_SEGMENTS, 64 on older kernels).
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxSegments = 64;

// A timer cannot wait for TimePoint::max(): far enough instead.
clock::TimePoint Bounded(clock::TimePoint t) {
  clock::TimePoint cap = clock::Now() + std::chrono::hours(24);
  return t < cap ? t : cap;
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// A coalesced read holds at most one UDP datagram's worth of bytes (what a segmented send
// carries, or what the kernel joins of a sender's equal datagrams): a smaller buffer would lose
// the rest of the run. Reads of this many such buffers go to the kernel in one call, as many as
// a plain socket's: a peer that does not segment its sends still gets one call per batch of
// datagrams (with 4, a Hysteria 2 download from quic-go took up to four times the calls and a
// quarter more processor time per byte than with coalescing off). The buffers are left
// uninitialised, so only the pages that reads fill become resident: a 1500-byte datagram takes
// one page of its 64 KiB.
constexpr size_t kCoalescedBytes = 65536;
constexpr size_t kCoalescedReads = kBatch;

// The address each peer wrote to, sent from again (IP_PKTINFO or IPV6_PKTINFO).
using Source = udp::Arrival;

// A peer's address as the key of the source table.
struct PeerKey {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  uint32_t scope = 0;
  bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL + (uint64_t(k.port) << 32));
    h ^= k.scope;
    h ^= h >> 29;
    return size_t(h * 0xbf58476d1ce4e5b9ULL);
  }
};

PeerKey KeyOf(const PeerAddress& a) {
  PeerKey k;
  if (a.address().is_v4()) {
    auto b = a.address().to_v4().to_bytes();
    std::memcpy(k.addr.data(), b.data(), 4);
  } else {
    auto v6 = a.address().to_v6();
    k.addr = v6.to_bytes();
    k.scope = v6.scope_id();
  }
  k.port = a.port();
  return k;
}

// Peers whose source a wildcard socket keeps at most; past it the table starts again (each peer's
// next datagram puts it back), so spoofed senders cannot grow it without bound.
constexpr size_t kMaxSources = 16384;

// Room for the control messages of one send or receive: a source address and a segment size.
constexpr size_t kControlSpace = udp::kArrivalControlSpace + CMSG_SPACE(sizeof(uint16_t));
// A received segment size comes as an int.
constexpr size_t kReadControlSpace = udp::kArrivalControlSpace + CMSG_SPACE(sizeof(int));

// The segment size of a coalesced read (0: one datagram).
size_t SegmentOf(const msghdr& m) {
  if (m.msg_control == nullptr || m.msg_controllen == 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
      return seg > 0 ? size_t(seg) : 0;
    }
  }
  return 0;
}

class UdpPacketConn final : public PacketConn {
 public:
  // `connected`: the socket is connected to its one peer, so sends name no address (the kernel's
  // is the one it was connected to) and a refused datagram reported on a read is not the end.
  // `gso` also asks for coalesced reads: a run of one sender's equal datagrams (a peer's
  // segmented send) reaches the loop as one buffer instead of one copy, control message and free
  // each in the kernel, and is cut up here.
  UdpPacketConn(asio::ip::udp::socket s, bool gso, bool serving, bool connected = false)
      : socket_(std::move(s)), gso_(gso), connected_(connected) {
    if (gso) {
      int one = 1;
      // Kernels before coalesced UDP reads refuse the option: datagrams then come one by one.
      gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
      if (gro_) arena_.reset(new uint8_t[kCoalescedReads * kCoalescedBytes]);
    }
    // A socket on a wildcard address answers from the address each peer wrote to: with several
    // addresses on the host the kernel's own choice is the route's, and a peer whose socket is
    // connected to the other address drops every answer.
    if (!serving) return;
    const udp::ArrivalReports r = udp::ReportArrivals(socket_.native_handle());
    pktinfo_ = r.on;
    v6_ = r.v6;
  }
  asio::awaitable<Result<size_t>> ReadFrom(wire::MutableBytes buf, PeerAddress& from) override {
    if (gro_) {
      size_t len = 0;
      auto n = co_await ReadBatch(std::span<const wire::MutableBytes>(&buf, 1),
                                  std::span<size_t>(&len, 1), std::span<PeerAddress>(&from, 1));
      if (!n) co_return Err(n.error());
      co_return len;
    }
    if (!pktinfo_) {
      for (;;) {
        auto [ec, n] = co_await socket_.async_receive_from(
            asio::buffer(buf.data(), buf.size()), from, asio::as_tuple(asio::use_awaitable));
        if (connected_ && ec == asio::error::connection_refused) continue;
        if (ec) co_return Err(errors::New("quic: read: " + ec.message()));
        co_return n;
      }
    }
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      udp::ControlRoom<kControlSpace> control{};
      msghdr m{};
      m.msg_name = from.data();
      m.msg_namelen = socklen_t(from.capacity());
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control.data();
      m.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(socket_.native_handle(), &m, MSG_DONTWAIT);
      if (n >= 0) {
        from.resize(m.msg_namelen);
        Remember(from, m);
        co_return size_t(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return Err(errors::New(std::string("quic: read: ") + std::strerror(errno)));
      }
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(errors::New("quic: read: " + ec.message()));
    }
  }
  asio::awaitable<Error> WriteTo(wire::Bytes data, const PeerAddress& to) override {
    if (const Source* src = SourceFor(to)) {
      const Source source = *src;
      for (;;) {
        iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
        udp::ControlRoom<kControlSpace> control{};
        msghdr m{};
        m.msg_name = const_cast<sockaddr*>(to.data());
        m.msg_namelen = socklen_t(to.size());
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        m.msg_controllen = PutSource(CMSG_FIRSTHDR(&m), source);
        if (::sendmsg(socket_.native_handle(), &m, MSG_DONTWAIT) >= 0) co_return Error();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
          if (ec) co_return errors::New("quic: write: " + ec.message());
          continue;
        }
        if (errno == EADDRNOTAVAIL || errno == EINVAL) {
          // The address is gone from the host: the kernel's choice is the one left.
          Forget(to);
          break;
        }
        co_return errors::New(std::string("quic: write: ") + std::strerror(errno));
      }
    }
    for (;;) {
      boost::system::error_code ec;
      if (connected_) {
        std::tie(ec, std::ignore) = co_await socket_.async_send(
            asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await socket_.async_send_to(
            asio::buffer(data.data(), data.size()), to, asio::as_tuple(asio::use_awaitable));
      }
      // A connected socket reports an earlier datagram's refusal on the next call.
      if (connected_ && ec == asio::error::connection_refused) continue;
      if (ec) co_return errors::New("quic: write: " + ec.message());
      co_return Error();
    }
  }
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const wire::MutableBytes> bufs,
                                            std::span<size_t> lens,
                                            std::span<PeerAddress> from) override {
    if (gro_) co_return co_await ReadCoalesced(bufs, lens, from);
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs;
    std::array<udp::ControlRoom<kControlSpace>, kBatch> control;
    const size_t n = std::min(bufs.size(), kBatch);
    for (;;) {
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_name = from[i].data();
        msgs[i].msg_hdr.msg_namelen = socklen_t(from[i].capacity());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (pktinfo_) {
          msgs[i].msg_hdr.msg_control = control[i].data();
          msgs[i].msg_hdr.msg_controllen = control[i].size();
        }
      }
      int got =
          ::recvmmsg(socket_.native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          lens[i] = msgs[i].msg_len;
          from[i].resize(msgs[i].msg_hdr.msg_namelen);
          if (pktinfo_) Remember(from[i], msgs[i].msg_hdr);
        }
        co_return size_t(got);
      }
      if (got < 0 && (errno == EINTR || (connected_ && errno == ECONNREFUSED))) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing queued: wait until a datagram is (or the socket is closed).
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Err(errors::New("quic: read: " + ec.message()));
        continue;
      }
      if (got < 0 && errno == ENOSYS) break;
      co_return Err(errors::New(std::string("quic: read: ") + std::strerror(errno)));
    }
    auto one = co_await ReadFrom(bufs[0], from[0]);
    if (!one) co_return Err(one.error());
    lens[0] = *one;
    co_return size_t(1);
  }
  asio::awaitable<Error> WriteBatch(std::span<const wire::Bytes> datagrams,
                                    const PeerAddress& to) override {
    std::array<iovec, kSendBatch> iov;
    std::array<mmsghdr, kSendBatch> msgs;
    // Every datagram of a batch goes to one peer, so from one source.
    std::optional<Source> source;
    if (const Source* src = SourceFor(to)) source = *src;
    size_t done = 0;
    while (done < datagrams.size()) {
      if (gso_) {
        // A run of equal datagrams (the last may be shorter) goes down as one send that the
        // kernel cuts up (UDP GSO): one pass through the stack instead of one per datagram.
        const size_t seg = datagrams[done].size();
        size_t run = 1;
        const size_t most = std::min({kSendBatch, kMaxSegments, kMaxSegmentedBytes / seg});
        while (done + run < datagrams.size() && run < most && datagrams[done + run].size() <= seg) {
          bool shorter = datagrams[done + run].size() < seg;
          ++run;
          if (shorter) break;
        }
        if (run >= 2) {
          for (size_t i = 0; i < run; ++i) {
            const wire::Bytes& d = datagrams[done + i];
            iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
          }
          udp::ControlRoom<kControlSpace> control{};
          msghdr m{};
          if (!connected_) {
            m.msg_name = const_cast<sockaddr*>(to.data());
            m.msg_namelen = socklen_t(to.size());
          }
          m.msg_iov = iov.data();
          m.msg_iovlen = run;
          m.msg_control = control.data();
          m.msg_controllen = control.size();
          cmsghdr* c = CMSG_FIRSTHDR(&m);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t size = uint16_t(seg);
          std::memcpy(CMSG_DATA(c), &size, sizeof(size));
          size_t used = CMSG_SPACE(sizeof(uint16_t));
          if (source) used += PutSource(CMSG_NXTHDR(&m, c), *source);
          m.msg_controllen = used;
          ssize_t sent = ::sendmsg(socket_.native_handle(), &m, MSG_DONTWAIT);
          if (sent >= 0) {
            done += run;
            ++gso_sends_;
            continue;
          }
          if (errno == EINTR || (connected_ && errno == ECONNREFUSED)) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) co_return errors::New("quic: write: " + ec.message());
            continue;
          }
          // The kernel or the device cannot segment: plain batches from now on (which also find
          // out whether the source was the fault).
          gso_ = false;
          continue;
        }
      }
      udp::ControlRoom<kControlSpace> control{};
      size_t control_len = 0;
      if (source) {
        msghdr m{};
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        control_len = PutSource(CMSG_FIRSTHDR(&m), *source);
      }
      const size_t n = std::min(datagrams.size() - done, kSendBatch);
      for (size_t i = 0; i < n; ++i) {
        const wire::Bytes& d = datagrams[done + i];
        iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        if (!connected_) {
          msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
          msgs[i].msg_hdr.msg_namelen = socklen_t(to.size());
        }
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (source) {
          msgs[i].msg_hdr.msg_control = control.data();
          msgs[i].msg_hdr.msg_controllen = control_len;
        }
      }
      int sent = ::sendmmsg(socket_.native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT);
      if (sent > 0) {
        done += size_t(sent);
        continue;
      }
      if (sent < 0 && (errno == EINTR || (connected_ && errno == ECONNREFUSED))) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The send queue is full: wait until the kernel takes more.
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return errors::New("quic: write: " + ec.message());
        continue;
      }
      if (sent < 0 && source && (errno == EADDRNOTAVAIL || errno == EINVAL)) {
        // The address is gone from the host: the kernel's choice is the one left.
        Forget(to);
        source.reset();
        continue;
      }
      if (sent < 0 && errno == ENOSYS) break;  // no sendmmsg: one datagram at a time below
      co_return errors::New(std::string("quic: write: ") + std::strerror(errno));
    }
    for (; done < datagrams.size(); ++done) {
      Error err = co_await WriteTo(datagrams[done], to);
      if (err) co_return err;
    }
    co_return Error();
  }
  void Close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  bool Segmenting() const override { return gso_; }
  uint64_t SegmentedSends() const override { return gso_sends_; }
  bool Coalescing() const override { return gro_; }
  uint64_t CoalescedReads() const override { return gro_reads_; }
  PeerAddress LocalAddress() const override {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
  }

 private:
  // One read's bytes in the arena (slot `i` of kCoalescedReads), handed out a datagram at a time.
  struct Held {
    PeerAddress from;
    size_t len = 0;
    size_t seg = 0;  // 0: one datagram
    size_t at = 0;
  };

  // The datagrams already read and not yet handed out, into `bufs`: how many.
  size_t TakeHeld(std::span<const wire::MutableBytes> bufs, std::span<size_t> lens,
                  std::span<PeerAddress> from) {
    size_t k = 0;
    while (k < bufs.size() && held_next_ < held_count_) {
      Held& h = held_[held_next_];
      if (h.at >= h.len) {
        ++held_next_;
        continue;
      }
      const size_t left = h.len - h.at;
      const size_t one = h.seg != 0 ? std::min(h.seg, left) : left;
      // A buffer shorter than the datagram keeps its start, as a plain read does.
      const size_t n = std::min(one, bufs[k].size());
      std::memcpy(bufs[k].data(), arena_.get() + held_next_ * kCoalescedBytes + h.at, n);
      lens[k] = n;
      from[k] = h.from;
      h.at += one;
      ++k;
    }
    return k;
  }

  // Reads what the kernel has queued into the arena (one datagram or a coalesced run each): how
  // many reads, 0 when nothing is queued, -1 with errno on an error.
  int Fill() {
    std::array<iovec, kCoalescedReads> iov;
    std::array<mmsghdr, kCoalescedReads> msgs;
    std::array<udp::ControlRoom<kReadControlSpace>, kCoalescedReads> control;
    for (size_t i = 0; i < kCoalescedReads; ++i) {
      iov[i] = {arena_.get() + i * kCoalescedBytes, kCoalescedBytes};
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_name = held_[i].from.data();
      msgs[i].msg_hdr.msg_namelen = socklen_t(held_[i].from.capacity());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    int got = ::recvmmsg(socket_.native_handle(), msgs.data(), unsigned(kCoalescedReads),
                         MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == ENOSYS) {
      const ssize_t one = ::recvmsg(socket_.native_handle(), &msgs[0].msg_hdr, MSG_DONTWAIT);
      if (one >= 0) {
        msgs[0].msg_len = unsigned(one);
        got = 1;
      }
    }
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    held_next_ = 0;
    held_count_ = size_t(got);
    for (int i = 0; i < got; ++i) {
      Held& h = held_[i];
      const msghdr& m = msgs[i].msg_hdr;
      h.from.resize(m.msg_namelen);
      h.len = msgs[i].msg_len;
      h.seg = SegmentOf(m);
      h.at = 0;
      if (h.seg != 0 && h.seg < h.len) ++gro_reads_;
      // A run longer than the buffer: its whole datagrams go on, the cut one is lost.
      if ((m.msg_flags & MSG_TRUNC) != 0 && h.seg != 0) h.len -= h.len % h.seg;
      if (pktinfo_) Remember(h.from, m);
    }
    return got;
  }

  asio::awaitable<Result<size_t>> ReadCoalesced(std::span<const wire::MutableBytes> bufs,
                                                std::span<size_t> lens,
                                                std::span<PeerAddress> from) {
    for (;;) {
      if (!socket_.is_open()) co_return Err(errors::New("quic: read: socket closed"));
      if (size_t k = TakeHeld(bufs, lens, from); k > 0) co_return k;
      const int got = Fill();
      if (got > 0) continue;
      if (got < 0) {
        if (errno == EINTR || (connected_ && errno == ECONNREFUSED)) continue;
        co_return Err(errors::New(std::string("quic: read: ") + std::strerror(errno)));
      }
      // Nothing queued: wait until a datagram is (or the socket is closed).
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(errors::New("quic: read: " + ec.message()));
    }
  }

  // Keeps the address `m` arrived at as the source of what goes back to `from`.
  void Remember(const PeerAddress& from, const msghdr& m) {
    const std::optional<Source> got = udp::ArrivalOf(m, v6_);
    if (!got) return;
    const PeerKey key = KeyOf(from);
    auto it = sources_.find(key);
    if (it != sources_.end()) {
      it->second = *got;
      return;
    }
    if (sources_.size() >= kMaxSources) sources_.clear();
    sources_.emplace(key, *got);
  }
  const Source* SourceFor(const PeerAddress& to) const {
    if (!pktinfo_ || sources_.empty()) return nullptr;
    auto it = sources_.find(KeyOf(to));
    return it == sources_.end() ? nullptr : &it->second;
  }
  void Forget(const PeerAddress& to) { sources_.erase(KeyOf(to)); }
  // Writes the control message that sends from `s` at `c`; its space.
  size_t PutSource(cmsghdr* c, const Source& s) const { return udp::PutArrival(c, s, v6_); }

  asio::ip::udp::socket socket_;
  bool gso_;
  bool connected_;
  uint64_t gso_sends_ = 0;
  // Whether the socket is on a wildcard address and learns each peer's source.
  bool pktinfo_ = false;
  bool v6_ = false;
  std::unordered_map<PeerKey, Source, PeerKeyHash> sources_;
  // Coalesced reads: whether the kernel makes them, their buffers, what is not yet handed out.
  bool gro_ = false;
  uint64_t gro_reads_ = 0;
  std::unique_ptr<uint8_t[]> arena_;
  std::array<Held, kCoalescedReads> held_;
  size_t held_next_ = 0;
  size_t held_count_ = 0;
};

struct Drive {
  explicit Drive(const Executor& ex) : timer(ex) {}
  clock::Timer timer;
  bool reported = false;
  std::shared_ptr<Session> session;
};

// Moves a timer only when the deadline comes sooner than it would fire, or once it has fired.
// While data flows the deadline (the probe timeout) moves later with every packet sent; a timer
// that fires early costs one turn that finds nothing due and sets the real deadline, where
// moving it each time cost a cancelled wait, a wake of the timer task and a new kernel timer
// per datagram read.
void Rearm(clock::Timer& t, clock::TimePoint at) {
  const clock::TimePoint current = t.expiry();
  if (at < current || current <= clock::Now()) t.expires_at(at);
}

// Makes the timer task run a turn now (it flushes what the application queued).
void KickTimer(clock::Timer& t) { t.expires_at(clock::Now()); }

// A peer's address as the connection keeps it: family, address bytes, port, so it can be turned
// back into the address the datagrams go to.
std::string PathKey(const PeerAddress& a) {
  std::string k;
  if (a.address().is_v4()) {
    auto b = a.address().to_v4().to_bytes();
    k.push_back('4');
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = a.address().to_v6().to_bytes();
    k.push_back('6');
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
    uint32_t scope = a.address().to_v6().scope_id();
    k.append(reinterpret_cast<const char*>(&scope), sizeof(scope));
  }
  k.push_back(char(a.port() >> 8));
  k.push_back(char(a.port() & 0xff));
  return k;
}

std::optional<PeerAddress> FromPathKey(const std::string& k) {
  auto port = [&](size_t at) { return uint16_t((uint8_t(k[at]) << 8) | uint8_t(k[at + 1])); };
  if (k.size() == 7 && k[0] == '4') {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), k.data() + 1, 4);
    return PeerAddress(asio::ip::address_v4(b), port(5));
  }
  if (k.size() == 23 && k[0] == '6') {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), k.data() + 1, 16);
    uint32_t scope = 0;
    std::memcpy(&scope, k.data() + 17, sizeof(scope));
    return PeerAddress(asio::ip::address_v6(b, scope), port(21));
  }
  return std::nullopt;
}

// Everything the connection may send now, in batches of datagrams. The congestion window and
// the pacer bound a flush.
asio::awaitable<void> FlushConnection(conn::Connection& conn, PacketConn& pc,
                                      const PeerAddress& to) {
  std::array<uint8_t, kSendBatch * kMaxDatagram> space;
  std::array<wire::Bytes, kSendBatch> batch;
  for (;;) {
    size_t count = 0;
    while (count < kSendBatch) {
      uint8_t* at = space.data() + count * kMaxDatagram;
      size_t n = conn.Send(wire::MutableBytes(at, kMaxDatagram));
      if (n == 0) break;
      batch[count++] = wire::Bytes(at, n);
    }
    if (count == 0) co_return;
    Error err = co_await pc.WriteBatch(std::span<const wire::Bytes>(batch.data(), count), to);
    if (err || count < kSendBatch) co_return;
  }
}

}  // namespace

asio::awaitable<Result<size_t>> PacketConn::ReadBatch(std::span<const wire::MutableBytes> bufs,
                                                      std::span<size_t> lens,
                                                      std::span<PeerAddress> from) {
  auto n = co_await ReadFrom(bufs[0], from[0]);
  if (!n) co_return Err(n.error());
  lens[0] = *n;
  co_return size_t(1);
}

asio::awaitable<Error> PacketConn::WriteBatch(std::span<const wire::Bytes> datagrams,
                                              const PeerAddress& to) {
  for (const wire::Bytes& d : datagrams) {
    Error err = co_await WriteTo(d, to);
    if (err) co_return err;
  }
  co_return Error();
}

Result<std::shared_ptr<PacketConn>> ListenUdp(const Executor& ex, const PeerAddress& local,
                                              bool reuse_port, bool gso, bool serving) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (ec) return Err(errors::New("quic: listen: " + ec.message()));
  // A burst of a fast peer must not overflow the kernel's queue while the loop is busy: what
  // is dropped there is loss to recover from. The limits of the system may cap the request.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 4 << 20;
    ::setsockopt(s.native_handle(), SOL_SOCKET, opt, &size, sizeof(size));
  }
  if (reuse_port) {
    int one = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  }
  s.bind(local, ec);
  if (ec)
    return Err(errors::New("quic: listen " + local.address().to_string() + ":" +
                           std::to_string(local.port()) + ": " + ec.message()));
  return std::shared_ptr<PacketConn>(std::make_shared<UdpPacketConn>(std::move(s), gso, serving));
}

std::shared_ptr<PacketConn> ConnectedUdp(asio::ip::udp::socket s, bool gso) {
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 4 << 20;
    ::setsockopt(s.native_handle(), SOL_SOCKET, opt, &size, sizeof(size));
  }
  return std::make_shared<UdpPacketConn>(std::move(s), gso, false, true);
}

// ---------------------------------------------------------------------------------------------
// Server.

Server::Server(Executor ex, std::shared_ptr<PacketConn> pc, ServerSettings s, OnHandshake cb,
               OnSession on_session)
    : ex_(std::move(ex)),
      pc_(std::move(pc)),
      endpoint_(std::move(s)),
      on_handshake_(std::move(cb)),
      on_session_(std::move(on_session)) {}

std::shared_ptr<Server> Server::Start(const Executor& ex, std::shared_ptr<PacketConn> pc,
                                      ServerSettings settings, OnHandshake on_handshake,
                                      OnSession on_session) {
  std::shared_ptr<Server> s(new Server(ex, std::move(pc), std::move(settings),
                                       std::move(on_handshake), std::move(on_session)));
  task::Spawn(ex, ReadLoop(s), "quic-server-read");
  return s;
}

void Server::Stop() {
  stopped_ = true;
  pc_->Close();
  // The connections' timer tasks end at once instead of at their next deadline.
  for (const auto& e : endpoint_.Entries()) {
    if (auto* d = static_cast<Drive*>(e->driver.get())) {
      d->timer.cancel();
      if (d->session) d->session->Detach(Error());
    }
  }
}

asio::awaitable<void> Server::Flush(std::shared_ptr<Entry> e) {
  co_await FlushConnection(*e->conn, *pc_, e->peer);
}

void Server::AfterStep(const std::shared_ptr<Entry>& e) {
  auto* d = static_cast<Drive*>(e->driver.get());
  if (!d->reported && e->conn->HandshakeComplete() && !e->conn->Closed()) {
    d->reported = true;
    if (on_handshake_) on_handshake_(*e->conn, e->peer);
    std::weak_ptr<Entry> weak = e;
    d->session = std::make_shared<Session>(ex_, *e->conn, [weak] {
      if (auto entry = weak.lock()) {
        if (auto* dr = static_cast<Drive*>(entry->driver.get())) KickTimer(dr->timer);
      }
    });
    if (on_session_) on_session_(d->session, e->peer);
  }
  if (d->session) d->session->OnStep();
  if (!endpoint_.Refresh(e)) {
    d->timer.cancel();
    if (d->session) d->session->Detach(e->conn->CloseError());
    return;
  }
  Rearm(d->timer, Bounded(e->conn->Deadline()));
}

asio::awaitable<void> Server::ReadLoop(std::shared_ptr<Server> self) {
  // What the kernel has queued is taken in one call; each connection it reached flushes once.
  std::array<uint8_t, kBatch * kMaxDatagram> space;
  std::array<wire::MutableBytes, kBatch> bufs;
  for (size_t i = 0; i < kBatch; ++i) {
    bufs[i] = wire::MutableBytes(space.data() + i * kMaxDatagram, kMaxDatagram);
  }
  std::array<size_t, kBatch> lens{};
  std::array<PeerAddress, kBatch> from;
  std::array<uint8_t, kMaxDatagram> reply;
  std::vector<std::shared_ptr<Entry>> reached;
  for (;;) {
    auto n = co_await self->pc_->ReadBatch(bufs, lens, from);
    if (!n || self->stopped_) co_return;
    reached.clear();
    for (size_t i = 0; i < *n; ++i) {
      wire::MutableBytes datagram(bufs[i].data(), lens[i]);
      Endpoint::Outcome out = self->endpoint_.Route(from[i], datagram, reply);
      switch (out.verdict) {
        case Endpoint::Verdict::kDropped:
          continue;
        case Endpoint::Verdict::kReply: {
          Error err =
              co_await self->pc_->WriteTo(wire::Bytes(reply.data(), out.reply_len), from[i]);
          (void)err;
          continue;
        }
        case Endpoint::Verdict::kAccepted:
          out.entry->driver = std::make_shared<Drive>(self->ex_);
          task::Spawn(self->ex_, TimerLoop(self, out.entry), "quic-conn-timer");
          break;
        case Endpoint::Verdict::kRouted:
          break;
      }
      out.entry->conn->Receive(datagram, PathKey(from[i]));
      // The connection may have moved to the client's new address, or back.
      if (auto to = FromPathKey(out.entry->conn->PeerPath())) out.entry->peer = *to;
      if (std::find(reached.begin(), reached.end(), out.entry) == reached.end()) {
        reached.push_back(out.entry);
      }
      if (self->stopped_) co_return;
    }
    for (const std::shared_ptr<Entry>& e : reached) {
      co_await self->Flush(e);
      if (self->stopped_) co_return;
      self->AfterStep(e);
    }
  }
}

asio::awaitable<void> Server::TimerLoop(std::weak_ptr<Server> server, std::shared_ptr<Entry> e) {
  auto* d = static_cast<Drive*>(e->driver.get());
  d->timer.expires_at(Bounded(e->conn->Deadline()));
  for (;;) {
    auto [ec] = co_await d->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = server.lock();
    if (!self || self->stopped_ || e->keys.empty()) co_return;
    if (ec == asio::error::operation_aborted) {
      // Re-armed by the read loop or a kick, or cancelled once the connection was dropped.
      if (e->conn->Closed()) co_return;
      continue;
    }
    if (clock::Now() >= e->conn->Deadline()) e->conn->HandleTimeout();
    // An unanswered new address falls back to the old one on a timer.
    if (auto to = FromPathKey(e->conn->PeerPath())) e->peer = *to;
    co_await self->Flush(e);
    self->AfterStep(e);
    if (e->keys.empty()) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Client.

Client::Client(Executor ex, std::shared_ptr<PacketConn> pc, PeerAddress server)
    : ex_(ex), pc_(std::move(pc)), server_(server), timer_(ex), change_(ex) {}

void Client::Changed() {
  Rearm(timer_, Bounded(conn_->Deadline()));
  change_.cancel();
  if (session_) session_->OnStep();
}

asio::awaitable<void> Client::WaitChange() {
  change_.expires_at(clock::Now() + std::chrono::hours(24));
  auto [ec] = co_await change_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> Client::Flush() { co_await FlushConnection(*conn_, *pc_, server_); }

asio::awaitable<Result<std::shared_ptr<Client>>> Client::Dial(
    Executor ex, std::shared_ptr<PacketConn> pc, PeerAddress server,
    std::shared_ptr<const tls13::ClientConfig> tls, conn::Options options) {
  std::shared_ptr<Client> c(new Client(ex, std::move(pc), server));
  auto made = conn::Connection::Client(std::move(tls), std::move(options));
  if (!made) co_return Err(made.error());
  c->conn_ = std::move(*made);
  // With early data the first flight waits for the timer loop's first turn, which comes after
  // the caller's first writes: its hello and its first 0-RTT packet then share a datagram.
  const bool early = c->conn_->EarlyDataPossible();
  if (!early) co_await c->Flush();
  c->timer_.expires_at(early ? clock::Now() : Bounded(c->conn_->Deadline()));
  task::Spawn(ex, ReadLoop(c), "quic-client-read");
  task::Spawn(ex, TimerLoop(c), "quic-client-timer");
  std::weak_ptr<Client> weak = c;
  auto kick = [weak] {
    if (auto self = weak.lock()) KickTimer(self->timer_);
  };
  // With 0-RTT the streams are usable now; the handshake goes on behind them.
  if (early) {
    c->session_ = std::make_shared<Session>(ex, *c->conn_, kick);
    co_return c;
  }
  while (!c->conn_->HandshakeComplete() && !c->conn_->Closed() &&
         c->conn_->GetState() != conn::Connection::State::kDraining &&
         c->conn_->GetState() != conn::Connection::State::kClosing) {
    co_await c->WaitChange();
  }
  if (!c->conn_->HandshakeComplete() ||
      c->conn_->GetState() != conn::Connection::State::kEstablished) {
    Error err = c->conn_->CloseError();
    c->pc_->Close();
    co_return Err(err ? err : errors::New("quic: handshake failed"));
  }
  c->session_ = std::make_shared<Session>(ex, *c->conn_, kick);
  co_return c;
}

asio::awaitable<void> Client::ReadLoop(std::shared_ptr<Client> self) {
  // What the kernel has queued is taken in one call, and answered by one flush.
  std::array<uint8_t, kBatch * kMaxDatagram> space;
  std::array<wire::MutableBytes, kBatch> bufs;
  for (size_t i = 0; i < kBatch; ++i) {
    bufs[i] = wire::MutableBytes(space.data() + i * kMaxDatagram, kMaxDatagram);
  }
  std::array<size_t, kBatch> lens{};
  std::array<PeerAddress, kBatch> from;
  while (!self->conn_->Closed()) {
    auto n = co_await self->pc_->ReadBatch(bufs, lens, from);
    if (!n) break;
    for (size_t i = 0; i < *n && !self->conn_->Closed(); ++i) {
      if (from[i] != self->server_) continue;  // not our peer's
      self->conn_->Receive(wire::MutableBytes(bufs[i].data(), lens[i]));
    }
    co_await self->Flush();
    self->Changed();
  }
  self->change_.cancel();
}

asio::awaitable<void> Client::TimerLoop(std::shared_ptr<Client> self) {
  while (!self->conn_->Closed()) {
    auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) continue;
    if (clock::Now() >= self->conn_->Deadline()) self->conn_->HandleTimeout();
    co_await self->Flush();
    self->Changed();
  }
  self->pc_->Close();
  self->change_.cancel();
  if (self->session_) self->session_->Detach(self->conn_->CloseError());
}

asio::awaitable<Error> Client::WaitHandshake() {
  auto self = shared_from_this();
  while (!conn_->HandshakeComplete() && conn_->GetState() == conn::Connection::State::kHandshake) {
    co_await WaitChange();
  }
  if (conn_->HandshakeComplete() && conn_->GetState() == conn::Connection::State::kEstablished) {
    co_return Error();
  }
  Error err = conn_->CloseError();
  co_return err ? err : errors::New("quic: handshake failed");
}

asio::awaitable<void> Client::Close(uint64_t code, std::string reason) {
  conn_->Close(code, std::move(reason));
  co_await Flush();
  Changed();
  while (!conn_->Closed()) co_await WaitChange();
}

}  // namespace quarl::quic::endpoint
