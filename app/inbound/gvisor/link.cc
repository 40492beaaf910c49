#include "app/inbound/gvisor/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gtcpip/gtcpip.h"
#include "common/log/counted.h"
#include "common/log/log.h"

namespace quarl::gvisor {

namespace asio = boost::asio;

const Error& ErrNoBufferSpace() {
  static const Error e = errors::New("no buffer space available");
  return e;
}
const Error& ErrClosedForSend() {
  static const Error e = errors::New("endpoint is closed for send");
  return e;
}

std::shared_ptr<TunLinkEndpoint> TunLinkEndpoint::New(std::shared_ptr<tun::TunDeviceWithInfo> dev,
                                                      uint32_t mtu, task::Executor ex) {
  return std::shared_ptr<TunLinkEndpoint>(new TunLinkEndpoint(std::move(dev), mtu, std::move(ex)));
}

void TunLinkEndpoint::Attach(Dispatcher d) {
  std::lock_guard lock(attach_mu_);
  dispatcher_ = std::move(d);
}

bool TunLinkEndpoint::IsAttached() const {
  std::lock_guard lock(attach_mu_);
  return bool(dispatcher_);
}

Error TunLinkEndpoint::Start() {
  if (Error err = dev_->Start()) return err;
  auto self = shared_from_this();
  {
    std::lock_guard lock(wq_.Mutex());
    started_ = true;
  }
  task::Spawn(task::NewStrand(ex_), Outbounds(self), "tun link read");
  task::Spawn(task::NewStrand(ex_), Inbounds(self), "tun link write");
  return {};
}

Error TunLinkEndpoint::Close() {
  {
    std::lock_guard lock(wq_.Mutex());
    if (closed_) return {};
    closed_ = true;
    wq_.WakeAll();
  }
  Drain();
  device_closed_.store(true);
  return dev_->Close();
}

Error TunLinkEndpoint::Write(buf::Buffer b, const tun::Offload& offload) {
  {
    std::lock_guard lock(wq_.Mutex());
    if (closed_) return ErrClosedForSend();
    // With nothing queued and no write under way the packet goes straight to the device: the
    // writer task's wake-up would otherwise stand between every acknowledgement and its sender.
    if (!started_ || writing_ || !queue_.empty()) {
      if (queue_.size() >= kQueue) return ErrNoBufferSpace();
      queue_.push_back(Out{std::move(b), offload});
      wq_.WakeOne();
      return {};
    }
    writing_ = true;
  }
  WriteOut(Out{std::move(b), offload});
  std::lock_guard lock(wq_.Mutex());
  writing_ = false;
  if (!queue_.empty()) wq_.WakeOne();
  return {};
}

void TunLinkEndpoint::WriteOut(Out o) {
  if (o.b.Len() == 0) return;
  Error err = o.offload.IsRun() ? dev_->WriteOffloaded(std::move(o.b), o.offload)
                                : dev_->WritePacket(std::move(o.b));
  if (err && !device_closed_.load()) {
    static log::CountedLine line(log::Level::kError, "");
    line.Add(log::Err(err));
  }
}

Result<size_t> TunLinkEndpoint::WritePackets(std::vector<buf::Buffer> packets) {
  size_t n = 0;
  for (auto& p : packets) {
    if (Error err = Write(std::move(p))) {
      if (n == 0 && !errors::Is(err, ErrNoBufferSpace())) return tl::unexpected(err);
      break;
    }
    ++n;
  }
  return n;
}

size_t TunLinkEndpoint::NumQueued() const {
  std::lock_guard lock(wq_.Mutex());
  return queue_.size();
}

size_t TunLinkEndpoint::Drain() {
  std::deque<Out> dropped;
  {
    std::lock_guard lock(wq_.Mutex());
    dropped.swap(queue_);
  }
  return dropped.size();
}

namespace {

// The most one packet handed to the stack may hold: lwIP's packet lengths are 16 bits.
constexpr size_t kMaxStackPacket = 0xFFFF;
constexpr uint8_t kTCPFlagPsh = 0x08, kTCPFlagCwr = 0x80;

// Finishes the TCP checksum of a run whose field holds only the pseudo-header's part (lwIP checks
// whole checksums), and the IPv4 header's.
void FinishRun(gtcpip::IPPacket& v) {
  gtcpip::TCP(v.Payload()).ResetChecksum(v.PseudoHeaderChecksum());
  if (!v.Is6()) v.V4().ResetChecksum();
}

}  // namespace

std::vector<buf::Buffer> SplitRun(buf::Buffer run, const tun::Offload& off) {
  std::vector<buf::Buffer> out;
  auto bytes = run.Bytes();
  auto raw = gtcpip::Bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  auto v = gtcpip::NewIPPacket(raw);
  if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP) return out;
  const gtcpip::Bytes seg = v->Payload();
  if (seg.size() < gtcpip::kTCPMinHeaderLength) return out;
  const gtcpip::TCP t(seg);
  const size_t th = t.DataOffset();
  if (th < gtcpip::kTCPMinHeaderLength || th > seg.size()) return out;
  const size_t ih = v->HeaderLength();
  const size_t headers = ih + th;
  if (ih + seg.size() <= kMaxStackPacket) {
    FinishRun(*v);
    run.Truncate(int32_t(ih + seg.size()));
    out.push_back(std::move(run));
    return out;
  }
  // Too long for one stack packet (an IPv6 run can be): cut at whole segments.
  const size_t mss = off.gso_size ? off.gso_size : 1;
  const size_t step = (kMaxStackPacket - headers) / mss * mss;
  if (step == 0) return out;
  const uint8_t flags = t.Flags();
  const uint32_t seq = t.SequenceNumber();
  const size_t data = seg.size() - th;
  for (size_t at = 0; at < data; at += step) {
    const size_t n = std::min(step, data - at);
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(headers + n));
    b.Write(bytes.first(headers));
    b.Write(bytes.subspan(headers + at, n));
    auto pb = b.Bytes();
    auto p = gtcpip::Bytes(reinterpret_cast<uint8_t*>(pb.data()), pb.size());
    if (v->Is6()) {
      gtcpip::Store16(&p[4], uint16_t(th + n));
    } else {
      gtcpip::Store16(&p[2], uint16_t(headers + n));
    }
    uint8_t* tcp = &p[ih];
    gtcpip::Store32(tcp + 4, seq + uint32_t(at));
    const bool last = at + n == data;
    uint8_t f = flags;
    if (!last) f &= uint8_t(~(gtcpip::kTCPFlagFin | kTCPFlagPsh));
    if (at != 0) f &= uint8_t(~kTCPFlagCwr);
    tcp[13] = f;
    auto piece = gtcpip::NewIPPacket(p);
    if (!piece) return {};
    FinishRun(*piece);
    out.push_back(std::move(b));
  }
  return out;
}

bool TunLinkEndpoint::InjectInbound(buf::Buffer b) {
  auto bytes = b.Bytes();
  if (bytes.empty()) return false;
  const uint8_t version = uint8_t(bytes[0]) >> 4;
  if (version != 4 && version != 6) return false;
  Dispatcher d;
  {
    std::lock_guard lock(attach_mu_);
    d = dispatcher_;
  }
  if (!d) return false;
  d(std::move(b));
  return true;
}

asio::awaitable<void> TunLinkEndpoint::Outbounds(std::shared_ptr<TunLinkEndpoint> self) {
  for (;;) {
    tun::Offload off;
    auto b = co_await self->dev_->ReadOffloaded(off);
    if (!b) {
      if (!self->device_closed_.load()) log::Error("", log::Err(b.error()));
      co_return;
    }
    if (!off.IsRun()) {
      self->InjectInbound(std::move(*b));
      continue;
    }
    for (buf::Buffer& piece : SplitRun(std::move(*b), off)) self->InjectInbound(std::move(piece));
  }
}

asio::awaitable<void> TunLinkEndpoint::Inbounds(std::shared_ptr<TunLinkEndpoint> self) {
  // Waits while a direct write is under way too, so that packets keep their order.
  auto ready = [s = self.get()] { return s->closed_ || (!s->queue_.empty() && !s->writing_); };
  for (;;) {
    Out o;
    {
      std::lock_guard lock(self->wq_.Mutex());
      if (!self->queue_.empty() && !self->writing_) {
        o = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->writing_ = true;
      } else if (self->closed_) {
        log::Debug("pkt is nil");
        co_return;
      }
    }
    if (o.b.IsNull()) {
      auto [ec] = co_await self->wq_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    self->WriteOut(std::move(o));
    std::lock_guard lock(self->wq_.Mutex());
    self->writing_ = false;
  }
}

}  // namespace quarl::gvisor
