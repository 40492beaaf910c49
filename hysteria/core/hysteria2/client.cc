#include "hysteria/core/hysteria2/client.h"

#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;

namespace {

// A stream as a byte reader, for the response reader.
class StreamReader final : public buf::ByteReader {
 public:
  explicit StreamReader(QuicStream& s) : s_(s) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    auto n = co_await s_.Read(std::span(reinterpret_cast<uint8_t*>(dst.data()), dst.size()));
    if (n && *n == 0 && !dst.empty()) co_return Err(errors::Eof());
    co_return n;
  }

 private:
  QuicStream& s_;
};

std::span<const uint8_t> Octets(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

}  // namespace

// ---- TCPConn ----

asio::awaitable<Result<size_t>> TCPConn::Read(std::span<std::byte> dst) {
  if (!established_) {
    StreamReader r(*s_);
    auto resp = co_await hyprotocol::ReadTCPResponse(r);
    if (!resp) co_return Err(resp.error());
    if (!resp->ok) co_return Err(NewDialError(resp->message));
    established_ = true;
  }
  auto n = co_await s_->Read(std::span(reinterpret_cast<uint8_t*>(dst.data()), dst.size()));
  if (n && *n == 0 && !dst.empty()) co_return Err(errors::Eof());
  co_return n;
}

asio::awaitable<Result<size_t>> TCPConn::Write(std::span<const std::byte> src) {
  Error err = co_await s_->Write(Octets(src));
  if (err) co_return Err(err);
  co_return src.size();
}

asio::awaitable<Error> TCPConn::CloseWrite() { co_return s_->CloseWrite(); }

Error TCPConn::SetReadDeadline(clock::TimePoint t) {
  s_->SetReadDeadline(t);
  return Error();
}

Error TCPConn::SetWriteDeadline(clock::TimePoint t) {
  s_->SetWriteDeadline(t);
  return Error();
}

// ---- Client ----

asio::awaitable<Result<std::pair<std::unique_ptr<Client>, HandshakeInfo>>> Client::New(
    asio::any_io_executor ex, Config config, Connector& connector) {
  if (Error err = CheckConfig(config)) co_return Err(err);
  auto q = co_await connector.Connect(config);
  if (!q) co_return Err(NewConnectError(q.error()));
  http3::Headers request;
  hyprotocol::AuthRequestToHeader(request, config.auth, config.bandwidth.max_rx);
  auto answer = co_await (*q)->RoundTrip(std::move(request));
  if (!answer) {
    (*q)->Close(kCloseCodeProtocolError, "");
    co_return Err(NewConnectError(answer.error()));
  }
  if (answer->status != hyprotocol::kStatusAuthOK) {
    (*q)->Close(kCloseCodeProtocolError, "");
    co_return Err(NewAuthError(answer->status));
  }
  auto resp = hyprotocol::AuthResponseFromHeader(answer->headers);
  cc::Choice choice =
      cc::ChooseClient(config.congestion.type, resp.rx_auto, resp.rx, config.bandwidth.max_tx);
  cc::Apply((*q)->Controller(), choice, config.congestion.bbr_profile,
            config.bandwidth.disable_loss_compensation);
  HandshakeInfo info{resp.udp_enabled, choice.tx, config.server_addr};
  std::unique_ptr<Client> c(new Client(std::move(config), std::move(*q)));
  // Without datagrams from the QUIC layer no UDP session can run: as if the server relayed none.
  if (auto dg = resp.udp_enabled ? c->q_->Datagrams() : nullptr) {
    c->udp_ = UDPSessionManager::Start(ex, std::move(dg));
  }
  co_return std::make_pair(std::move(c), info);
}

Client::~Client() { Close(); }

asio::awaitable<Result<std::shared_ptr<TCPConn>>> Client::TCP(std::string addr) {
  if (closed_) co_return Err(NewClosedError());
  auto classify = [this](const Error& err) -> Error {
    if (q_->IsStreamLimit(err)) return err;
    return NewClosedError(err);
  };
  auto s = co_await q_->OpenStream();
  if (!s) co_return Err(classify(s.error()));
  std::shared_ptr<QuicStream> stream = std::move(*s);
  std::vector<uint8_t> req = hyprotocol::EncodeTCPRequest(addr);
  Error err = co_await stream->Write(req);
  if (err) {
    stream->Close();
    co_return Err(classify(err));
  }
  auto conn = std::make_shared<TCPConn>(stream, false, q_->LocalAddr(), q_->RemoteAddr());
  if (config_.fast_open) co_return conn;
  StreamReader r(*stream);
  auto resp = co_await hyprotocol::ReadTCPResponse(r);
  if (!resp) {
    stream->Close();
    co_return Err(classify(resp.error()));
  }
  if (!resp->ok) {
    stream->Close();
    co_return Err(NewDialError(resp->message));
  }
  co_return std::make_shared<TCPConn>(stream, true, q_->LocalAddr(), q_->RemoteAddr());
}

Result<std::shared_ptr<UDPConn>> Client::UDP() {
  if (closed_) return Err(NewClosedError());
  if (!udp_) return Err(NewDialError("UDP not enabled"));
  return udp_->NewUDP();
}

Error Client::Close() {
  if (closed_) return Error();
  closed_ = true;
  q_->Close(kCloseCodeOK, "");
  return Error();
}

}  // namespace quarl::hysteria2
