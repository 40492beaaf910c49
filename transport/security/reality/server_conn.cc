#include "transport/security/reality/server_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include "common/log/log.h"
#include "transport/security/reality/server_auth.h"
#include "transport/security/reality/uclient.h"

namespace quarl::reality {

namespace asio = boost::asio;

namespace {

// The most bytes read while waiting for the first hello.
constexpr size_t kMaxHello = 64 * 1024;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A connection whose first reads give back bytes read from it already.
class ReplayConn final : public buf::Conn {
 public:
  ReplayConn(std::shared_ptr<buf::Conn> inner, std::string first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ < first_.size()) {
      size_t n = std::min(dst.size(), first_.size() - pos_);
      std::memcpy(dst.data(), first_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await inner_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return co_await inner_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<buf::Conn> inner_;
  std::string first_;
  size_t pos_ = 0;
};

// The handshake message the records in `raw` carry once it is whole; empty while it is not.
// `done` is set when no hello can come (a record of another type, or too many bytes).
std::string HelloOf(std::string_view raw, bool& done) {
  std::string payload;
  size_t at = 0;
  while (raw.size() - at >= 5) {
    if (uint8_t(raw[at]) != 22) {
      done = true;
      return {};
    }
    size_t len = size_t(uint8_t(raw[at + 3])) << 8 | uint8_t(raw[at + 4]);
    if (len == 0 || len > 16384) {
      done = true;
      return {};
    }
    if (raw.size() - at - 5 < len) break;
    payload.append(raw.substr(at + 5, len));
    at += 5 + len;
    if (payload.size() >= 4) {
      size_t want = 4 + (size_t(uint8_t(payload[1])) << 16 | size_t(uint8_t(payload[2])) << 8 |
                         uint8_t(payload[3]));
      if (payload.size() >= want) return payload.substr(0, want);
    }
  }
  if (raw.size() >= kMaxHello) done = true;
  return {};
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

asio::awaitable<Error> Pipe(std::shared_ptr<buf::Conn> from, std::shared_ptr<buf::Conn> to) {
  std::array<std::byte, 16 * 1024> b;
  while (true) {
    auto n = co_await from->Read(b);
    if (!n || *n == 0) {
      co_await to->CloseWrite();
      co_return n ? Error() : n.error();
    }
    auto w = co_await to->Write(std::span<const std::byte>(b.data(), *n));
    if (!w) {
      from->Close();
      co_return w.error();
    }
  }
}

}  // namespace

std::string ProxyHeader(uint64_t version, const net::Destination& src,
                        const net::Destination& dst) {
  bool v4 = src.address.IsIPv4() && dst.address.IsIPv4();
  bool v6 = src.address.IsIPv6() && dst.address.IsIPv6();
  if (version == 1) {
    if (!v4 && !v6) return "PROXY UNKNOWN\r\n";
    return fmt::format("PROXY {} {} {} {} {}\r\n", v4 ? "TCP4" : "TCP6", src.address.String(),
                       dst.address.String(), src.port.Value(), dst.port.Value());
  }
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  if (!v4 && !v6) {
    h.push_back(0x20);  // version 2, LOCAL
    h.push_back(0x00);
    Put16(h, 0);
    return h;
  }
  h.push_back(0x21);  // version 2, PROXY
  h.push_back(v4 ? 0x11 : 0x21);
  auto s = src.address.IP(), d = dst.address.IP();
  Put16(h, uint16_t(s.size() + d.size() + 4));
  h.append(reinterpret_cast<const char*>(s.data()), s.size());
  h.append(reinterpret_cast<const char*>(d.data()), d.size());
  Put16(h, src.port.Value());
  Put16(h, dst.port.Value());
  return h;
}

ServerConn::ServerConn(std::shared_ptr<buf::Conn> conn,
                       std::shared_ptr<const ServerSettings> settings)
    : inner_(std::move(conn)), settings_(std::move(settings)) {}

asio::awaitable<Error> ServerConn::Handshake() {
  auto ended = co_await security::JoinHandshake(gate_, wait_);
  if (ended) co_return *ended;
  Error err = co_await Decide();
  if (!err) err = co_await tls_->Handshake();
  security::EndHandshake(gate_, wait_, err);
  co_return err;
}

asio::awaitable<Error> ServerConn::Decide() {
  const ServerSettings& s = *settings_;
  inner_->SetReadDeadline(clock::Now() + s.handshake_timeout);
  std::string raw, hello;
  bool done = false;
  std::array<std::byte, 4096> b;
  while (hello.empty() && !done) {
    auto n = co_await inner_->Read(b);
    if (!n) co_return errors::Wrap("REALITY: reading the client hello: {}", n.error());
    if (*n == 0) co_return errors::New("REALITY: the client closed before its hello");
    raw.append(reinterpret_cast<const char*>(b.data()), *n);
    hello = HelloOf(raw, done);
  }
  inner_->SetReadDeadline(clock::TimePoint());
  if (!hello.empty()) {
    auto auth = AuthenticateHello(s, hello, clock::UnixMillis());
    if (auth) {
      if (s.show)
        log::Debug("REALITY: authenticated", log::F("remote", inner_->RemoteAddr().NetAddr()));
      tls_ = tls13::ServerConn::Server(std::make_shared<ReplayConn>(inner_, std::move(raw)),
                                       AuthServerConfig(s, *auth));
      co_return Error();
    }
    if (s.show) {
      log::Debug("REALITY: relayed to dest", log::F("remote", inner_->RemoteAddr().NetAddr()),
                 log::F("reason", auth.error().Message()));
    }
  } else if (s.show) {
    log::Debug("REALITY: relayed to dest", log::F("remote", inner_->RemoteAddr().NetAddr()),
               log::F("reason", "no client hello"));
  }
  Error relayed = co_await Relay(std::move(raw));
  if (relayed && s.show) log::Debug("REALITY: relay ended", log::F("error", relayed.Message()));
  co_return ErrInvalidConnection();
}

asio::awaitable<Error> ServerConn::Relay(std::string first) {
  using namespace asio::experimental::awaitable_operators;
  const ServerSettings& s = *settings_;
  if (!s.dial) co_return errors::New("REALITY: no dialer for dest");
  auto dest = co_await s.dial(s.network, s.dest);
  if (!dest) co_return dest.error();
  std::shared_ptr<buf::Conn> out = *dest;
  std::string head;
  if (s.xver == 1 || s.xver == 2)
    head = ProxyHeader(s.xver, inner_->RemoteAddr(), inner_->LocalAddr());
  head += first;
  auto w = co_await out->Write(Bytes(head));
  if (!w) {
    out->Close();
    co_return w.error();
  }
  auto up = Pipe(inner_, out);
  auto down = Pipe(out, inner_);
  auto [e1, e2] = co_await (std::move(up) && std::move(down));
  out->Close();
  co_return e1 ? e1 : e2;
}

asio::awaitable<Result<size_t>> ServerConn::Read(std::span<std::byte> dst) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  co_return co_await tls_->Read(dst);
}

asio::awaitable<Result<size_t>> ServerConn::Write(std::span<const std::byte> src) {
  if (!gate_.Established()) {
    if (Error e = co_await Handshake()) co_return Err(e);
  }
  co_return co_await tls_->Write(src);
}

asio::awaitable<Error> ServerConn::CloseWrite() {
  if (tls_) co_return co_await tls_->CloseWrite();
  co_return co_await inner_->CloseWrite();
}

Error ServerConn::Close() { return inner_->Close(); }
Error ServerConn::SetReadDeadline(clock::TimePoint t) { return inner_->SetReadDeadline(t); }
Error ServerConn::SetWriteDeadline(clock::TimePoint t) { return inner_->SetWriteDeadline(t); }

asio::awaitable<Result<std::string>> ServerConn::GetConnectionApplicationProtocol() {
  if (Error e = co_await Handshake()) co_return Err(e);
  co_return NegotiatedProtocol();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Listener::Accept() {
  auto c = co_await inner_->Accept();
  if (!c) co_return c;
  co_return std::shared_ptr<buf::Conn>(std::make_shared<ServerConn>(std::move(*c), settings_));
}

std::vector<std::shared_ptr<i::NetListener>> Listener::AcceptorsOn(
    const std::vector<asio::any_io_executor>& loops) {
  auto parts = inner_->AcceptorsOn(loops);
  for (auto& p : parts) p = std::make_shared<Listener>(std::move(p), settings_);
  return parts;
}

}  // namespace quarl::reality
