#include "hysteria/core/hysteria2/quic_session.h"

#include "transport/quic/streams/errors.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;

asio::awaitable<Result<size_t>> SessionStream::Read(std::span<uint8_t> out) {
  co_return co_await s_->Read(out);
}

asio::awaitable<Error> SessionStream::Write(std::span<const uint8_t> data) {
  co_return co_await s_->Write(data);
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenSessionStream(
    std::shared_ptr<quic::endpoint::Session> s) {
  auto st = co_await s->OpenStream(quic::endpoint::Dir::kBidi, false);
  if (!st) co_return Err(st.error());
  co_return std::shared_ptr<QuicStream>(std::make_shared<SessionStream>(std::move(*st)));
}

bool IsSessionStreamLimit(const Error& err) {
  return errors::Is(err, quic::streams::ErrTooManyOpenStreams());
}

}  // namespace quarl::hysteria2

#include "common/net/address.h"
#include "hysteria/extras/obfs/salamander.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/fingerprint.h"

namespace quarl::hysteria2 {

namespace {
namespace ep = quic::endpoint;

int StatusOf(const http3::Headers& h) {
  for (const auto& x : h) {
    if (x.name == ":status") {
      int v = 0;
      for (char c : x.value) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
        if (v > 999) return 0;
      }
      return v;
    }
  }
  return 0;
}
}  // namespace

namespace {

class Datagrams final : public DatagramIO {
 public:
  explicit Datagrams(std::shared_ptr<ep::Session> s) : s_(std::move(s)) {}
  Error SendDatagram(std::span<const uint8_t> d) override {
    Error e = s_->SendDatagram(d);
    if (const auto* big = e ? errors::As<quic::conn::DatagramTooLarge>(e) : nullptr) {
      return NewDatagramTooLarge(big->max_payload);
    }
    return e;
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    co_return co_await s_->ReceiveDatagram();
  }

 private:
  std::shared_ptr<ep::Session> s_;
};

}  // namespace

std::shared_ptr<DatagramIO> SessionDatagrams(std::shared_ptr<ep::Session> s) {
  if (s == nullptr) return nullptr;
  return std::make_shared<Datagrams>(std::move(s));
}

QuicH3Connection::QuicH3Connection(std::shared_ptr<ep::Client> client,
                                   std::shared_ptr<http3::Conn> h3)
    : client_(client),
      session_(client->GetSession()),
      h3_(std::move(h3)),
      host_(session_, true, 0),
      datagrams_(session_ && session_->MaxDatagramPayload() > 0 ? SessionDatagrams(session_)
                                                                : nullptr) {}

QuicH3Connection::~QuicH3Connection() { Close(kCloseCodeOK, ""); }

asio::awaitable<Result<AuthAnswer>> QuicH3Connection::RoundTrip(http3::Headers headers) {
  http3::Headers req{{":method", "POST"},
                     {":scheme", "https"},
                     {":authority", std::string(hyprotocol::kAuthority)},
                     {":path", std::string(hyprotocol::kAuthPath)}};
  for (auto& h : headers) req.push_back(std::move(h));
  auto ex = h3_->Request(req, true);
  if (!ex) co_return Err(ex.error());
  auto exchange = std::move(*ex);
  auto head = co_await exchange->ResponseHeaders();
  if (!head) co_return Err(head.error());
  // The body is not read: the exchange goes with this frame and cancels its stream.
  co_return AuthAnswer{StatusOf(*head), std::move(*head)};
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> QuicH3Connection::OpenStream() {
  co_return co_await OpenSessionStream(session_);
}

void QuicH3Connection::Close(uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = true;
  h3_.reset();
  session_->Close(code, std::move(reason));
}

quic::conn::Options ConnOptions(const Config& config) {
  quic::conn::Options o;
  o.max_idle_timeout = config.quic.max_idle_timeout;
  o.keep_alive = config.quic.keep_alive_period;
  if (config.quic.disable_chrome_parrot) {
    // Datagrams up to 1200 bytes without announcing them: a server may assume that size for a
    // client whose handshake leaves the parameter out.
    o.max_datagram_frame_size = 1200;
    o.announce_datagram_frame_size = false;
  } else {
    // The browser's Initials; it announces the datagram frames it takes, and a server that sends
    // datagrams only to a client that announced them needs it.
    o.browser_initial = true;
    o.max_datagram_frame_size = kBrowserDatagramFrameSize;
    o.announce_datagram_frame_size = true;
  }
  return o;
}

asio::awaitable<Result<std::unique_ptr<QuicConnection>>> QuicConnector::Connect(
    const Config& config) {
  auto dest = net::ParseDestination(config.server_addr);
  if (!dest) co_return Err(dest.error());
  if (!dest->address.IsIP()) co_return Err(errors::New("server address must be an IP address"));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(dest->address.String(), ec);
  if (ec) co_return Err(errors::New("invalid server address: " + config.server_addr));
  ep::PeerAddress server(ip, dest->port.Value());
  ep::PeerAddress any(ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                 : asio::ip::address(asio::ip::address_v6::any()),
                      0);
  std::shared_ptr<ep::PacketConn> sock = std::move(given_);
  if (!sock) {
    // Segmentation offload off when asked, and always under Salamander, which sends plain batches.
    auto pc = ep::ListenUdp(ex_, any, false, !config.quic.disable_gso && salamander_.empty());
    if (!pc) co_return Err(pc.error());
    sock = *pc;
  } else if (ip.is_v4() && sock->LocalAddress().address().is_v6()) {
    // A socket of both families (a punched realm socket opened for any family): an IPv4 server
    // is written to, and its datagrams arrive from, the mapped form; with the plain form every
    // send fails and the handshake times out.
    server =
        ep::PeerAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()), server.port());
  }
  if (!salamander_.empty()) {
    auto psk = std::span(reinterpret_cast<const uint8_t*>(salamander_.data()), salamander_.size());
    auto wrapped = obfs::WrapPacketConnSalamander(sock, psk);
    if (!wrapped) {
      sock->Close();
      co_return Err(wrapped.error());
    }
    sock = *wrapped;
  }
  if (wrap_) sock = wrap_(std::move(sock));
  quic::conn::Options o = ConnOptions(config);
  std::shared_ptr<const tls13::ClientConfig> tls = tls_;
  if (o.browser_initial) {
    // The browser's hello, without resumption.
    auto shaped = std::make_shared<tls13::ClientConfig>(*tls_);
    shaped->hello = tls13::ChromeQuicShape().tmpl;
    shaped->sessions.reset();
    shaped->session_key.clear();
    tls = std::move(shaped);
  }
  auto client = co_await ep::Client::Dial(ex_, sock, server, tls, o);
  if (!client) co_return Err(client.error());
  auto h3 = http3::Conn::Client((*client)->GetSession());
  if (!h3) {
    (*client)->GetSession()->Close(kCloseCodeProtocolError, "");
    co_return Err(h3.error());
  }
  co_return std::unique_ptr<QuicConnection>(new QuicH3Connection(*client, *h3));
}

}  // namespace quarl::hysteria2
