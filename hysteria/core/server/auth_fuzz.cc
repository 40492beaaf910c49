// The server's authentication of one connection fed hostile request heads: names and values cut
// from the input, the pseudo-headers sometimes right. Nothing crashes; a refusal is never answered
// 233; the connection is told to close exactly at its eighth refusal; once authenticated it stays
// so and every later request that asks is answered 233.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "hysteria/core/server/server.h"
#include "i/user.h"
#include "transport/quic/endpoint/driver.h"

namespace {

namespace hs = quarl::hysteria2::server;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Text() {
    size_t len = std::min<size_t>(Byte() % 40, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

class OneSecret final : public hs::Authenticator {
 public:
  std::shared_ptr<const quarl::i::User> Authenticate(const quarl::net::Destination&,
                                                     std::string_view auth, uint64_t) override {
    return auth == "open" ? user : nullptr;
  }
  std::shared_ptr<const quarl::i::User> user =
      std::make_shared<quarl::i::ConfiguredUser>("u", "open");
};

class Host final : public quarl::cc::ControllerHost {
 public:
  void ReplaceCongestionController(std::unique_ptr<quarl::congestion::Controller>) override {}
  bool RemoteIsUdp() const override { return true; }
  quarl::congestion::ByteCount InitialPacketSize() const override { return 0; }
};

class NoConn final : public quarl::quic::endpoint::PacketConn {
 public:
  boost::asio::awaitable<quarl::Result<size_t>> ReadFrom(
      quarl::quic::wire::MutableBytes, quarl::quic::endpoint::PeerAddress&) override {
    co_return quarl::Err(quarl::errors::New("closed"));
  }
  boost::asio::awaitable<quarl::Error> WriteTo(quarl::quic::wire::Bytes,
                                               const quarl::quic::endpoint::PeerAddress&) override {
    co_return quarl::Error();
  }
  void Close() override {}
  quarl::quic::endpoint::PeerAddress LocalAddress() const override { return {}; }
};

const char* const kPseudo[] = {":method", ":authority", ":path", ":scheme"};
const char* const kRight[] = {"POST", "hysteria", "/auth", "https"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  hs::Config c;
  c.tls.get_certificate = [](const quarl::tls13::ClientHelloInfo&)
      -> quarl::Result<std::shared_ptr<const quarl::tls13::CertifiedKey>> {
    return quarl::Err(quarl::errors::New("none"));
  };
  c.conn = std::make_shared<NoConn>();
  c.authenticator = std::make_shared<OneSecret>();
  c.bandwidth.max_tx = 65536 + in.Byte() * 1000;
  c.ignore_client_bandwidth = in.Byte() & 1;
  if (hs::CheckConfig(c)) std::abort();
  hs::ConnAuth auth(c, *quarl::net::ParseDestination("127.0.0.1:1"));
  Host host;
  int refusals = 0;
  bool closed = false;
  while (in.n > 0 && !closed) {
    quarl::http3::Headers h;
    for (int i = 0, fields = in.Byte() % 8; i < fields; ++i) {
      const uint8_t kind = in.Byte();
      if (kind % 3 == 0) {
        h.push_back({kPseudo[kind / 3 % 4], kind & 0x80 ? in.Text() : kRight[kind / 3 % 4]});
      } else if (kind % 3 == 1) {
        h.push_back({kind & 0x40 ? "hysteria-cc-rx" : "hysteria-auth",
                     kind & 0x80 ? std::string("open") : in.Text()});
      } else {
        h.push_back({in.Text(), in.Text()});
      }
    }
    const bool was = auth.Authenticated();
    hs::AuthReply r = auth.Handle(h, host);
    if (r.status == 233 && !hs::IsAuthRequest(h)) std::abort();
    if (was && hs::IsAuthRequest(h) && r.status != 233) std::abort();
    if (!was && hs::IsAuthRequest(h) && !auth.Authenticated()) ++refusals;
    if (r.close !=
        (refusals == hs::kMaxAuthRefusals && !auth.Authenticated() && hs::IsAuthRequest(h))) {
      std::abort();
    }
    closed = r.close;
    if (auth.Authenticated() && auth.Tx() > c.bandwidth.max_tx) std::abort();
  }
  return 0;
}
