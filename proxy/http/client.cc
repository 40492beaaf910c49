#include "proxy/http/client.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/http/h2_session.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/retry/retry.h"
#include "proxy/client.h"
#include "proxy/flow_conn.h"
#include "proxy/http/basic_auth.h"
#include "proxy/http/message.h"
#include "proxy/relay.h"
#include "proxy/server.h"

namespace quarl::http {

namespace asio = boost::asio;

namespace {

constexpr size_t kReplyReaderSize = 4096;
constexpr std::string_view kUserAgent = "kivo-http-client/1.1";

std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

asio::awaitable<Result<Tunnel>> Http1Tunnel(std::shared_ptr<buf::Conn> conn,
                                            const std::string& target,
                                            const std::optional<Account>& account,
                                            std::string_view first, bool skip_wait) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: ";
  head.append(kUserAgent).append("\r\n");
  if (account) {
    head.append("Proxy-Authorization: ")
        .append(BasicAuthorization(account->Username, account->Password))
        .append("\r\n");
  }
  head.append("Proxy-Connection: Keep-Alive\r\n\r\n");
  if (skip_wait) head.append(first);
  if (Error e = co_await buf::WriteAllBytes(*conn, AsBytes(head))) {
    conn->Close();
    co_return Err(e);
  }
  InputBuffer in(conn, kReplyReaderSize);
  auto p = NewResponseParser(false);
  if (Error e = co_await ReadResponseHead(in, *p)) {
    conn->Close();
    co_return Err(e);
  }
  auto& resp = p->get();
  if (resp.result_int() != 200) {
    conn->Close();
    co_return Err(errors::New(fmt::format("Proxy responded with non 200 code: {} {}",
                                          resp.result_int(), std::string(resp.reason()))));
  }
  auto extra = in.Data();
  co_return Tunnel{std::move(conn),
                   std::string(reinterpret_cast<const char*>(extra.data()), extra.size())};
}

// Reads what already arrived behind the proxy's reply first, then the tunnel.
class TunnelReader final : public buf::Reader {
 public:
  TunnelReader(std::shared_ptr<buf::Conn> conn, std::string extra)
      : inner_(buf::NewReader(conn)), extra_(std::move(extra)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (!extra_.empty()) {
      buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), AsBytes(extra_));
      extra_.clear();
      co_return mb;
    }
    co_return co_await inner_->ReadMultiBuffer();
  }

 private:
  std::shared_ptr<buf::Reader> inner_;
  std::string extra_;
};

// One table for the whole process. A connection leaves it when it ends.
struct H2Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<H2Session>> sessions;
};

H2Cache& Cache() {
  static H2Cache* cache = new H2Cache;
  return *cache;
}

// The dialer stands for the transport and security settings: each handler has its own.
std::string CacheKey(const net::Destination& proxy, const std::optional<Account>& account,
                     const i::Dialer& dialer) {
  std::string key = proxy.NetAddr();
  key += '\0';
  if (account) key += account->Username + '\0' + account->Password;
  key += '\0';
  key += fmt::format("{}", static_cast<const void*>(&dialer));
  return key;
}

void Remember(const std::string& key, const std::shared_ptr<H2Session>& session) {
  {
    std::lock_guard lock(Cache().mu);
    Cache().sessions[key] = session;
  }
  std::weak_ptr<H2Session> weak = session;
  session->SetOnClose([key, weak] {
    std::lock_guard lock(Cache().mu);
    auto it = Cache().sessions.find(key);
    if (it != Cache().sessions.end() && it->second == weak.lock()) Cache().sessions.erase(it);
  });
}

}  // namespace

size_t CachedHttp2Connections() {
  std::lock_guard lock(Cache().mu);
  return Cache().sessions.size();
}

asio::awaitable<Result<Tunnel>> SetUpHTTPTunnel(Context ctx, net::Destination proxy,
                                                std::string target, std::optional<Account> account,
                                                i::Dialer& dialer, std::string first,
                                                bool skip_wait) {
  const std::string key = CacheKey(proxy, account, dialer);
  std::shared_ptr<H2Session> cached;
  {
    std::lock_guard lock(Cache().mu);
    auto it = Cache().sessions.find(key);
    if (it != Cache().sessions.end()) cached = it->second;
  }
  const std::string authorization =
      account ? BasicAuthorization(account->Username, account->Password) : std::string();
  if (cached && cached->CanTakeNewStream()) {
    auto c = co_await cached->Connect(target, authorization, std::string(first));
    if (!c) co_return Err(c.error());
    co_return Tunnel{std::move(*c), "", true};
  }
  auto dialed = co_await quarl::proxy::DialServer(ctx, dialer, proxy, "http client dial ok",
                                                  "laddr", quarl::proxy::ProxyConnLocalAddr);
  if (!dialed) co_return Err(dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  std::string protocol;
  if (auto alpn = std::dynamic_pointer_cast<ApplicationProtocolConn>(conn)) {
    auto p = alpn->ApplicationProtocol();
    if (!p) {
      conn->Close();
      co_return Err(p.error());
    }
    protocol = *p;
  }
  if (protocol == "h2") {
    auto session = H2Session::New(conn, co_await asio::this_coro::executor);
    if (!session) {
      conn->Close();
      co_return Err(session.error());
    }
    auto c = co_await (*session)->Connect(target, authorization, std::string(first));
    if (!c) {
      (*session)->Close();
      co_return Err(c.error());
    }
    Remember(key, *session);
    co_return Tunnel{std::move(*c), "", true};
  }
  if (!protocol.empty() && protocol != "http/1.1") {
    conn->Close();
    co_return Err(errors::New("negotiated unsupported application layer protocol: " + protocol));
  }
  co_return co_await Http1Tunnel(std::move(conn), target, account, first, skip_wait);
}

asio::awaitable<Result<Tunnel>> Client::Open(Context ctx, const net::Destination& dst,
                                             const std::string& first, buf::Writer* client) {
  const std::string target = dst.NetAddr();
  std::optional<Tunnel> tunnel;
  auto attempt = [&]() -> asio::awaitable<Error> {
    const net::Destination server = proxy::ServerDestination(
        settings_.Address, settings_.PortPicker.get(), net::Port(0), net::Network::TCP);
    auto t = co_await SetUpHTTPTunnel(ctx, server, target, settings_.Account, *settings_.Dialer,
                                      first, settings_.H1SkipWaitForReply);
    if (!t) co_return t.error();
    if (!t->h2 && !settings_.H1SkipWaitForReply && !first.empty()) {
      if (Error e = co_await buf::WriteAllBytes(*t->conn, AsBytes(first))) {
        t->conn->Close();
        co_return e;
      }
    }
    // Bytes that came with the reply go to the client before anything read later.
    if (client && !t->extra.empty()) {
      Error e =
          co_await client->WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), AsBytes(t->extra)));
      t->extra.clear();
      if (e) {
        t->conn->Close();
        co_return e;
      }
    }
    tunnel = std::move(*t);
    co_return Error();
  };
  Error err = co_await retry::ExponentialBackoff(5, 100).On(attempt, ctx);
  if (err) co_return Err(errors::Base("failed to find an available destination", err));
  co_return std::move(*tunnel);
}

asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  if (dst.network == net::Network::UDP) co_return errors::New("udp is not supported");
  const clock::Duration wait = settings_.H1SkipWaitForReply
                                   ? clock::Duration(std::chrono::seconds(1))
                                   : clock::Duration(std::chrono::milliseconds(10));
  buf::MultiBuffer payload = co_await proxy::ReadFirstPayload(*rw, wait);
  std::string first;
  for (auto& b : payload) {
    auto bytes = b.Bytes();
    first.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  payload.Release();
  auto tunnel = co_await Open(ctx, dst, first, rw.get());
  if (!tunnel) co_return tunnel.error();
  auto reader = buf::NewReader(tunnel->conn);
  auto writer = buf::NewConnWriter(tunnel->conn);
  Error err = co_await proxy::Relay(ctx, *rw, *rw, *reader, *writer);
  tunnel->conn->Close();
  co_return err;
}

asio::awaitable<Error> Client::HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) {
  co_return errors::New("http client cannot handler udp");
}

asio::awaitable<Error> Client::ListenPacket(Context, net::Destination) {
  co_return errors::New("udp is not supported");
}

asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> Client::ProxyDial(Context ctx,
                                                                        net::Destination dst,
                                                                        buf::MultiBuffer initial) {
  if (dst.network == net::Network::UDP) {
    initial.Release();
    co_return Err(errors::New("UDP is not supported by HTTP outbound"));
  }
  std::string first;
  for (auto& b : initial) {
    auto bytes = b.Bytes();
    first.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  initial.Release();
  auto tunnel = co_await Open(ctx, dst, first, nullptr);
  if (!tunnel) co_return Err(tunnel.error());
  auto conn = tunnel->conn;
  co_return std::shared_ptr<i::FlowConn>(std::make_shared<proxy::FlowConn>(
      std::make_shared<TunnelReader>(conn, std::move(tunnel->extra)), buf::NewConnWriter(conn),
      conn, [conn] { return conn->Close(); }));
}

}  // namespace quarl::http
