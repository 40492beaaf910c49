#include "app/create/inbound/inbound.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/create/transport_config.h"
#include "app/inbound/proxy_servers.h"
#include "app/inbound/tcp_worker.h"
#include "app/inbound/udp_worker.h"
#include "app/user/user.h"
#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "common/serial/serial.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "proxy/server.h"
#include "proxy/socks/server.h"
#include "transport/dialer_factory.h"
#include "transport/listener/conn_addr.h"
#include "transport/listener/listen.h"

namespace quarl::create::inbound {

namespace asio = boost::asio;
namespace in = quarl::inbound;

namespace {

// A connection of the inbound's workers as the protocol servers take it: with its two ends. A
// connection that has lost its socket on the way (the replaying wrapper of a shared port) takes
// them from the session, where the worker put them.
class ServerConn : public proxy::Conn {
 public:
  ServerConn(std::shared_ptr<buf::Conn> conn, net::Destination local, net::Destination remote)
      : conn_(std::move(conn)), local_(std::move(local)), remote_(std::move(remote)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return conn_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return conn_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Error Close() override { return conn_->Close(); }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

 protected:
  std::shared_ptr<buf::Conn> conn_;

 private:
  net::Destination local_;
  net::Destination remote_;
};

// A datagram session reads one datagram per buffer; the wrapper must keep those bounds.
class DatagramServerConn final : public ServerConn, public buf::Reader {
 public:
  DatagramServerConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<buf::Reader> reader,
                     net::Destination local, net::Destination remote)
      : ServerConn(std::move(conn), std::move(local), std::move(remote)),
        reader_(std::move(reader)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return reader_->ReadMultiBuffer();
  }

 private:
  std::shared_ptr<buf::Reader> reader_;
};

proxy::ConnPtr ForServer(const Context& ctx, std::shared_ptr<buf::Conn> conn) {
  net::Destination local = transport::LocalAddrOf(*conn);
  if (!local.IsValid()) local = session::GatewayFromContext(ctx);
  net::Destination remote = transport::RemoteAddrOf(*conn);
  if (!remote.IsValid()) remote = session::SourceFromContext(ctx);
  if (auto reader = std::dynamic_pointer_cast<buf::Reader>(conn)) {
    return std::make_shared<DatagramServerConn>(std::move(conn), std::move(reader),
                                                std::move(local), std::move(remote));
  }
  return std::make_shared<ServerConn>(std::move(conn), std::move(local), std::move(remote));
}

// A protocol server that may decline a connection, behind the workers' server contract.
class FallbackServer final : public in::FallbackProxyServer {
 public:
  explicit FallbackServer(std::shared_ptr<proxy::FallbackProxyServer> server)
      : server_(std::move(server)) {}

  std::vector<net::Network> Network() const override { return server_->Network(); }
  asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) override {
    proxy::ConnPtr c = ForServer(ctx, std::move(conn));
    co_return co_await server_->Process(std::move(ctx), std::move(c));
  }
  asio::awaitable<in::FallbackResult> FallbackProcess(Context ctx,
                                                      std::shared_ptr<buf::Conn> conn) override {
    proxy::ConnPtr c = ForServer(ctx, std::move(conn));
    proxy::FallbackResult r = co_await server_->FallbackProcess(std::move(ctx), std::move(c));
    co_return in::FallbackResult{r.fallback, std::move(r.consumed), std::move(r.err)};
  }

  const std::shared_ptr<proxy::FallbackProxyServer>& Inner() const noexcept { return server_; }

 private:
  std::shared_ptr<proxy::FallbackProxyServer> server_;
};

// Opens the port of a SOCKS server that anyone who reaches it may use; says so when it opens.
class OpenProxyWorker final : public common::Runnable {
 public:
  OpenProxyWorker(std::shared_ptr<common::Runnable> worker, std::shared_ptr<socks::Server> server,
                  net::Address listen)
      : worker_(std::move(worker)), server_(std::move(server)), listen_(std::move(listen)) {}
  Error Start() override {
    server_->WarnIfOpen(listen_);
    return worker_->Start();
  }
  Error Close() override { return worker_->Close(); }

 private:
  std::shared_ptr<common::Runnable> worker_;
  std::shared_ptr<socks::Server> server_;
  net::Address listen_;
};

std::shared_ptr<user::User> ToUser(const kivo::user::UserConfig& u) {
  return std::make_shared<user::User>(u.id(), u.secret());
}

// An IP address for an IP literal, a domain address for anything else, none for the empty text.
net::Address AddressOf(const std::string& text) {
  if (text.empty()) return net::Address();
  return net::ParseAddress(text);
}

Result<std::shared_ptr<socks::Server>> NewSocksServer(
    const kivo::proxy::socks::SocksServerConfig& c, std::shared_ptr<i::Handler> handler,
    std::shared_ptr<const i::TimeoutSetting> timeouts) {
  socks::ServerOptions o;
  o.address = AddressOf(c.address());
  o.udp_enabled = c.udp_enabled();
  switch (c.auth_type()) {
    case kivo::proxy::socks::NO_AUTH:
      o.auth_type = socks::AuthType::NO_AUTH;
      break;
    case kivo::proxy::socks::PASSWORD:
      o.auth_type = socks::AuthType::PASSWORD;
      break;
    default:
      // Guessing would open the proxy to everyone or shut out everyone.
      return Err(errors::New(fmt::format("unknown socks auth type: {}", int(c.auth_type()))));
  }
  auto s = std::make_shared<socks::Server>(o, std::move(timeouts), std::move(handler));
  for (const auto& a : c.accounts()) s->AddUser(ToUser(a));
  return s;
}

bool IsLoopback(const net::Address& a) {
  return (a.IsIPv4() && a.IP()[0] == 127) || a == net::Address::LocalHostIPv6();
}

// The address a worker listens on.
Result<net::Address> ListenAddress(const std::string& text) {
  net::Address a = net::ParseIPFromString(text);
  if (a.IsIP()) return a;
  if (text == "localhost") return net::Address::LocalHostIP();
  return Err(errors::New(
      fmt::format("cannot listen on {}: the address must be an IP address or localhost", text)));
}

}  // namespace

Result<Servers> getServers(
    const google::protobuf::RepeatedPtrField<kivo::user::UserConfig>& users,
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& protocols,
    std::shared_ptr<i::Handler> handler, std::shared_ptr<const i::TimeoutSetting> timeouts) {
  // No server of this build manages users; the inbound's users reach a Hysteria 2 inbound only.
  (void)users;
  Servers out;
  for (const auto& any : protocols) {
    auto decoded = serial::GetInstanceOf(any);
    if (!decoded) {
      return Err(errors::Wrap("failed to get instance of ProxyServerConfig: {}", decoded.error()));
    }
    const google::protobuf::Message& msg = **decoded;
    if (const auto* m = dynamic_cast<const kivo::proxy::socks::SocksServerConfig*>(&msg)) {
      auto s = NewSocksServer(*m, handler, timeouts);
      if (!s) return Err(s.error());
      out.servers.push_back(std::make_shared<FallbackServer>(std::move(*s)));
    } else if (const auto* h =
                   dynamic_cast<const kivo::proxy::hysteria::Hysteria2ServerConfig*>(&msg)) {
      out.hysteria2 = std::make_shared<kivo::proxy::hysteria::Hysteria2ServerConfig>(*h);
    } else if (dynamic_cast<const kivo::proxy::http::HttpServerConfig*>(&msg)) {
      return Err(errors::New("http proxy server is not supported yet"));
    } else if (dynamic_cast<const kivo::proxy::dokodemo::DokodemoConfig*>(&msg)) {
      return Err(errors::New("dokodemo door is not supported yet"));
    } else {
      return Err(errors::New(
          fmt::format("unknown proxy server config: {}", msg.GetDescriptor()->full_name())));
    }
  }
  return out;
}

Result<std::shared_ptr<in::ProxyInbound>> NewInbound(
    kivo::inbound::ProxyInboundConfig& config, std::shared_ptr<i::Handler> handler,
    std::shared_ptr<const i::TimeoutSetting> timeouts, std::shared_ptr<i::IPResolver> resolver,
    std::shared_ptr<transport::DialerFactory> dialer_factory) {
  (void)resolver;
  (void)dialer_factory;
  std::vector<net::Port> ports;
  if (config.port() != 0) ports.emplace_back(static_cast<uint16_t>(config.port()));
  for (uint32_t p : config.ports()) ports.emplace_back(static_cast<uint16_t>(p));

  if (config.has_protocol()) *config.add_protocols() = config.protocol();
  auto servers = getServers(config.users(), config.protocols(), handler, std::move(timeouts));
  if (!servers) return Err(servers.error());

  auto inbound = std::make_shared<in::ProxyInbound>(config.tag());
  if (servers->hysteria2) return Err(errors::New("hysteria2 inbound is not supported yet"));

  if (config.address().empty()) config.set_address("0.0.0.0");
  auto ip = ListenAddress(config.address());
  if (!ip) return Err(ip.error());

  auto tc = TransportConfigToMemoryConfig(config.has_transport() ? &config.transport() : nullptr,
                                          nullptr);
  if (!tc) return Err(tc.error());
  auto listener = std::make_shared<transport::ConfigListener>(*tc);
  std::shared_ptr<i::PacketListener> packet_listener = (*tc)->socket;

  for (net::Port port : ports) {
    std::vector<std::shared_ptr<in::ProxyServer>> tcp;
    std::vector<std::shared_ptr<in::ProxyServer>> udp;
    std::shared_ptr<socks::Server> open_socks;
    for (const auto& s : servers->servers) {
      if (in::ServesNetwork(*s, net::Network::TCP)) {
        tcp.push_back(s);
        if (auto f = std::dynamic_pointer_cast<FallbackServer>(s)) {
          auto socks = std::dynamic_pointer_cast<socks::Server>(f->Inner());
          if (socks && !socks->PasswordRequired()) open_socks = std::move(socks);
        }
      }
      if (in::ServesNetwork(*s, net::Network::UDP)) udp.push_back(s);
    }
    if (!tcp.empty()) {
      std::shared_ptr<common::Runnable> worker =
          std::make_shared<in::TcpWorker>(net::TCPDestination(*ip, port), in::MakeTcpHandler(tcp),
                                          config.tag(), listener, task::CoreExecutor());
      if (open_socks && !IsLoopback(*ip)) {
        worker = std::make_shared<OpenProxyWorker>(std::move(worker), open_socks, *ip);
      }
      inbound->AddWorker(std::move(worker));
    }
    if (!udp.empty()) {
      inbound->AddWorker(std::make_shared<in::UdpWorker>(*ip, port, udp.front(), config.tag(),
                                                         packet_listener, task::CoreExecutor()));
    }
  }
  return inbound;
}

}  // namespace quarl::create::inbound
