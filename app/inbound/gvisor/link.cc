#include "app/inbound/gvisor/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

Error TunLinkEndpoint::Write(buf::Buffer b) {
  std::lock_guard lock(wq_.Mutex());
  if (closed_) return ErrClosedForSend();
  if (queue_.size() >= kQueue) return ErrNoBufferSpace();
  queue_.push_back(std::move(b));
  wq_.WakeOne();
  return {};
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
  std::deque<buf::Buffer> dropped;
  {
    std::lock_guard lock(wq_.Mutex());
    dropped.swap(queue_);
  }
  return dropped.size();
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
    auto b = co_await self->dev_->ReadPacket();
    if (!b) {
      if (!self->device_closed_.load()) log::Error("", log::Err(b.error()));
      co_return;
    }
    self->InjectInbound(std::move(*b));
  }
}

asio::awaitable<void> TunLinkEndpoint::Inbounds(std::shared_ptr<TunLinkEndpoint> self) {
  auto ready = [s = self.get()] { return s->closed_ || !s->queue_.empty(); };
  for (;;) {
    buf::Buffer b;
    {
      std::lock_guard lock(self->wq_.Mutex());
      if (!self->queue_.empty()) {
        b = std::move(self->queue_.front());
        self->queue_.pop_front();
      } else if (self->closed_) {
        log::Debug("pkt is nil");
        co_return;
      }
    }
    if (b.IsNull()) {
      auto [ec] = co_await self->wq_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    if (b.Len() == 0) continue;
    if (Error err = self->dev_->WritePacket(std::move(b))) log::Error("", log::Err(err));
  }
}

}  // namespace quarl::gvisor
