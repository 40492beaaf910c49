#include "proxy/wireguard/usertun/usertun.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "common/buf/multi_buffer.h"
#include "common/clock/timer.h"
#include "tun/lwip/lwip.h"

namespace quarl::wireguard::usertun {

namespace asio = boost::asio;

Result<std::unique_ptr<Net>> Net::New(const std::vector<net::Address>& addresses, uint32_t mtu,
                                      std::function<void(buf::Buffer)> on_packet) {
  std::unique_ptr<Net> n(new Net());
  n->mtu_ = mtu;
  n->on_packet_ = std::make_shared<std::function<void(buf::Buffer)>>(std::move(on_packet));
  lwip::NetifConfig cfg;
  for (const auto& a : addresses) {
    if (a.IsIPv4() && !cfg.ip4) {
      cfg.ip4 = a;
      n->has_v4_ = true;
    } else if (a.IsIPv6() && !cfg.ip6) {
      cfg.ip6 = a;
      n->has_v6_ = true;
    } else if (!a.IsIP()) {
      return Err(
          errors::New(fmt::format("AddProtocolAddress({}): {}", a.String(), "not an IP address")));
    }
  }
  cfg.mtu = mtu;
  // A sender behind the tunnel that loses segments recovers through its retransmission timer,
  // which backs off without bound unless timestamps give it round-trip samples.
  cfg.tcp_timestamps = true;
  // Held weakly through the shared function: a packet lwIP sends while Close runs finds it
  // emptied, never destroyed.
  std::weak_ptr<std::function<void(buf::Buffer)>> weak = n->on_packet_;
  cfg.output = [weak](buf::Buffer b, uint16_t) {
    if (auto f = weak.lock(); f && *f) (*f)(std::move(b));
  };
  // No listening use: a connection someone opens towards the tunnel's address is refused.
  cfg.accept = [](std::shared_ptr<lwip::TcpConn>) { return false; };
  auto netif = lwip::Netif::New(std::move(cfg));
  if (!netif) {
    return Err(errors::New(fmt::format("CreateNIC: {}", netif.error().Message())));
  }
  n->netif_ = std::move(*netif);
  return n;
}

Net::~Net() { Close(); }

void Net::Close() {
  on_packet_.reset();
  netif_.reset();
}

Error Net::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  const uint8_t v = packet[0] >> 4;
  if (v != 4 && v != 6) return errors::New("address family not supported by protocol");
  if (!netif_) return lwip::ErrClosed();
  netif_->Input(packet);
  return {};
}

asio::awaitable<Result<std::shared_ptr<buf::DdlReaderWriter>>> Net::DialTCP(net::Address ip,
                                                                            uint16_t port) {
  if (!netif_) co_return Err(lwip::ErrClosed());
  auto c = co_await netif_->DialTcp(ip, port);
  if (!c) co_return Err(c.error());
  co_return std::shared_ptr<buf::DdlReaderWriter>(*c);
}

namespace {

// A UDP socket of the stack as a connected datagram stream.
class UdpConn final : public buf::DdlReaderWriter, public buf::Closer {
 public:
  UdpConn(std::shared_ptr<lwip::UdpPcb> pcb, net::Address ip, uint16_t port)
      : pcb_(std::move(pcb)), ip_(std::move(ip)), port_(port) {}
  ~UdpConn() override { pcb_->Close(); }

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    for (;;) {
      clock::TimePoint deadline = deadline_.load();
      Result<lwip::UdpPcb::Datagram> d;
      if (deadline == clock::TimePoint{}) {
        d = co_await pcb_->Receive();
      } else {
        if (clock::Now() >= deadline) co_return Err(buf::ErrTimeout());
        clock::Timer timer(co_await asio::this_coro::executor, deadline);
        using namespace asio::experimental::awaitable_operators;
        auto recv = pcb_->Receive();
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto which = co_await (std::move(recv) || std::move(expiry));
        if (which.index() == 1) co_return Err(buf::ErrTimeout());
        d = std::move(std::get<0>(which));
      }
      if (!d) co_return Err(d.error());
      // Only the peer's datagrams, as a connected socket takes them.
      if (d->ip != ip_ || d->port != port_) continue;
      buf::MultiBuffer mb;
      mb.PushBack(std::move(d->payload));
      co_return mb;
    }
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Error first;
    for (size_t i = 0; i < mb.Size(); ++i) {
      Error err = pcb_->SendTo(mb[i].Bytes(), ip_, port_);
      if (err && !first) first = err;
    }
    mb.Release();
    co_return first;
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    deadline_.store(t);
    return {};
  }
  Error Close() override {
    pcb_->Close();
    return {};
  }

 private:
  std::shared_ptr<lwip::UdpPcb> pcb_;
  net::Address ip_;
  uint16_t port_;
  std::atomic<clock::TimePoint> deadline_{};
};

}  // namespace

Result<std::shared_ptr<buf::DdlReaderWriter>> Net::DialUDP(net::Address ip, uint16_t port) {
  if (!netif_) return Err(lwip::ErrClosed());
  auto pcb = netif_->OpenUdp(ip.IsIPv6());
  if (!pcb) return Err(pcb.error());
  return std::shared_ptr<buf::DdlReaderWriter>(
      std::make_shared<UdpConn>(std::move(*pcb), ip, port));
}

}  // namespace quarl::wireguard::usertun
