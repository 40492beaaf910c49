// The server's UDP-session table fed hostile datagrams: datagrams cut from the input at lengths it
// chooses, with idle passes and a session cap and a datagram limit it chooses, while every
// session's handler answers each packet. Nothing crashes, the table never holds more sessions
// than the cap, and nothing larger than the limit is sent.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/buf/buffer.h"
#include "common/udp/link.h"
#include "common/udp/packet.h"
#include "hysteria/core/server/server.h"
#include "hysteria/core/server/udp.h"
#include "i/handler.h"
#include "i/user.h"

namespace {

namespace asio = boost::asio;
namespace hs = quarl::hysteria2::server;
using quarl::Error;
using quarl::Result;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t Short() { return uint16_t(Byte() << 8 | Byte()); }
};

class Datagrams final : public quarl::hysteria2::DatagramIO {
 public:
  explicit Datagrams(size_t max) : max_(max) {}
  Error SendDatagram(std::span<const uint8_t> d) override {
    if (d.size() > max_) return quarl::hysteria2::NewDatagramTooLarge(max_);
    return Error();
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    co_return quarl::Err(quarl::errors::New("none"));
  }

 private:
  size_t max_;
};

// Answers every packet with its own payload, from its target.
class Echo final : public quarl::i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(quarl::Context, quarl::net::Destination,
                                    quarl::i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(quarl::Context, quarl::net::Destination,
                                          quarl::i::PacketStreamPtr rw) override {
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return Error();
      quarl::udp::Packet back{std::move(p->payload), p->target, p->source};
      if (co_await rw->WritePacket(std::move(back))) co_return Error();
    }
  }
};

asio::awaitable<void> Run(std::shared_ptr<hs::UDPSessionManager> m, Input in, size_t cap) {
  while (in.n > 0) {
    const uint8_t op = in.Byte();
    if (op % 16 == 0) {
      m->CloseIdle();
      continue;
    }
    size_t len = std::min<size_t>(in.Short() % 4096, in.n);
    std::vector<uint8_t> datagram(in.p, in.p + len);
    in.p += len;
    in.n -= len;
    co_await m->Feed(datagram);
    if (m->Count() > cap) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const size_t cap = 1 + in.Byte() % 8;
  const size_t max = 64 + in.Short() % 1400;
  asio::io_context io;
  hs::UDPOptions o;
  o.idle_timeout = std::chrono::seconds(0);
  o.max_sessions = cap;
  o.src = *quarl::net::ParseDestination("127.0.0.1:40000");
  o.gateway = *quarl::net::ParseDestination("127.0.0.1:443");
  auto m = std::make_shared<hs::UDPSessionManager>(
      io.get_executor(), std::make_shared<Datagrams>(max), o,
      std::make_shared<quarl::i::ConfiguredUser>("fuzz", "fuzz"), nullptr, std::make_shared<Echo>(),
      [](uint64_t) {});
  // The table's end closes every session's link, which ends its handler: then the loop runs dry.
  asio::co_spawn(io, Run(m, in, cap), [&m](std::exception_ptr) { m.reset(); });
  io.run();
  return 0;
}
