#include "app/create/inbound/inbound.h"

#include <fmt/format.h>

#include <functional>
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
#include "proxy/http/server.h"
#include "proxy/portforward/door.h"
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

// A connection that moves buffers itself both ways (a stream socket: up to 64 KiB per read,
// gathered writes) keeps doing so behind the wrapper, and a relay may unwrap the wrapper down to
// it.
class StreamServerConn final : public ServerConn,
                               public buf::Reader,
                               public buf::Writer,
                               public buf::UnwrapReader,
                               public buf::UnwrapWriter {
 public:
  StreamServerConn(std::shared_ptr<buf::Conn> conn, buf::Reader* reader, buf::Writer* writer,
                   net::Destination local, net::Destination remote)
      : ServerConn(std::move(conn), std::move(local), std::move(remote)),
        reader_(reader),
        writer_(writer) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return reader_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return writer_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  buf::Unwrap OkayToUnwrapReader() override { return buf::Unwrap::kNow; }
  buf::Reader* InnerReader() override { return reader_; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return writer_; }

 private:
  buf::Reader* reader_;  // both are conn_
  buf::Writer* writer_;
};

proxy::ConnPtr ForServer(const Context& ctx, std::shared_ptr<buf::Conn> conn) {
  net::Destination local = transport::LocalAddrOf(*conn);
  if (!local.IsValid()) local = session::GatewayFromContext(ctx);
  net::Destination remote = transport::RemoteAddrOf(*conn);
  if (!remote.IsValid()) remote = session::SourceFromContext(ctx);
  auto* stream_reader = dynamic_cast<buf::Reader*>(conn.get());
  auto* stream_writer = dynamic_cast<buf::Writer*>(conn.get());
  if (stream_reader && stream_writer) {
    return std::make_shared<StreamServerConn>(std::move(conn), stream_reader, stream_writer,
                                              std::move(local), std::move(remote));
  }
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
    // Not a coroutine: the server's own frame is the only one that stays for the connection.
    proxy::ConnPtr c = ForServer(ctx, std::move(conn));
    return server_->Process(std::move(ctx), std::move(c));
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

// A protocol server that takes every connection it is given, behind the workers' contract.
class PlainServer final : public in::ProxyServer {
 public:
  explicit PlainServer(std::shared_ptr<proxy::ProxyServer> server) : server_(std::move(server)) {}

  std::vector<net::Network> Network() const override { return server_->Network(); }
  asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) override {
    // Not a coroutine: the server's own frame is the only one that stays for the connection.
    proxy::ConnPtr c = ForServer(ctx, std::move(conn));
    return server_->Process(std::move(ctx), std::move(c));
  }

  const std::shared_ptr<proxy::ProxyServer>& Inner() const noexcept { return server_; }

 private:
  std::shared_ptr<proxy::ProxyServer> server_;
};

// Opens a port with a proxy server that anyone who reaches it may use; says so when it opens.
class OpenProxyWorker final : public common::Runnable {
 public:
  OpenProxyWorker(std::shared_ptr<common::Runnable> worker, std::function<void()> warn)
      : worker_(std::move(worker)), warn_(std::move(warn)) {}
  Error Start() override {
    warn_();
    return worker_->Start();
  }
  Error Close() override { return worker_->Close(); }

 private:
  std::shared_ptr<common::Runnable> worker_;
  std::function<void()> warn_;
};

std::shared_ptr<user::User> ToUser(const kivo::user::UserConfig& u) {
  return std::make_shared<user::User>(u.id(), u.secret());
}

// An IP address for an IP literal, a domain address for anything else, none for the empty text.
net::Address AddressOf(const std::string& text) {
  if (text.empty()) return net::Address();
  return net::ParseAddress(text);
}

// The users of the password-protected SOCKS servers of a shared port, as the HTTP server checks
// them; none when no SOCKS server there demands a password.
http::Authenticator SocksUsers(std::vector<std::shared_ptr<socks::Server>> socks) {
  if (socks.empty()) return {};
  return [socks = std::move(socks)](std::string_view name,
                                    std::string_view password) -> std::shared_ptr<const i::User> {
    for (const auto& s : socks) {
      if (auto u = s->GetUser(name, password)) return u;
    }
    return nullptr;
  };
}

std::shared_ptr<portforward::Door> NewDoor(const kivo::proxy::dokodemo::DokodemoConfig& c,
                                           std::shared_ptr<i::Handler> handler) {
  portforward::DoorSettings d;
  d.Address = AddressOf(c.address());
  d.Port = net::Port(static_cast<uint16_t>(c.port()));
  for (int n : c.networks()) d.Networks.push_back(static_cast<net::Network>(n));
  d.Handler = std::move(handler);
  return std::make_shared<portforward::Door>(std::move(d));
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
  // HTTP servers are made last, once the SOCKS servers whose users they share are known; their
  // places in the order are kept.
  std::vector<size_t> http_at;
  std::vector<std::shared_ptr<socks::Server>> password_socks;
  for (const auto& any : protocols) {
    auto decoded = serial::GetInstanceOf(any);
    if (!decoded) {
      return Err(errors::Wrap("failed to get instance of ProxyServerConfig: {}", decoded.error()));
    }
    const google::protobuf::Message& msg = **decoded;
    if (const auto* m = dynamic_cast<const kivo::proxy::socks::SocksServerConfig*>(&msg)) {
      auto s = NewSocksServer(*m, handler, timeouts);
      if (!s) return Err(s.error());
      if ((*s)->PasswordRequired()) password_socks.push_back(*s);
      out.servers.push_back(std::make_shared<FallbackServer>(std::move(*s)));
    } else if (const auto* h =
                   dynamic_cast<const kivo::proxy::hysteria::Hysteria2ServerConfig*>(&msg)) {
      out.hysteria2 = std::make_shared<kivo::proxy::hysteria::Hysteria2ServerConfig>(*h);
    } else if (dynamic_cast<const kivo::proxy::http::HttpServerConfig*>(&msg)) {
      http_at.push_back(out.servers.size());
      out.servers.push_back(nullptr);
    } else if (const auto* d = dynamic_cast<const kivo::proxy::dokodemo::DokodemoConfig*>(&msg)) {
      out.servers.push_back(std::make_shared<PlainServer>(NewDoor(*d, handler)));
    } else {
      return Err(errors::New(
          fmt::format("unknown proxy server config: {}", msg.GetDescriptor()->full_name())));
    }
  }
  // On a port shared with a SOCKS server that demands a password, the HTTP server demands the same
  // users: otherwise the port would be open to anyone who speaks HTTP.
  for (size_t at : http_at) {
    out.servers[at] = std::make_shared<PlainServer>(std::make_shared<http::Server>(
        http::ServerSettings{timeouts, handler, SocksUsers(password_socks)}));
  }
  return out;
}

Result<std::shared_ptr<in::ProxyInbound>> NewInbound(
    kivo::inbound::ProxyInboundConfig& config, std::shared_ptr<i::Handler> handler,
    std::shared_ptr<const i::TimeoutSetting> timeouts, std::shared_ptr<i::IPResolver> resolver,
    std::shared_ptr<transport::DialerFactory> dialer_factory, task::Executor ex, Context base) {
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
    std::vector<std::function<void()>> warnings;
    for (const auto& s : servers->servers) {
      if (in::ServesNetwork(*s, net::Network::TCP)) {
        tcp.push_back(s);
        if (auto f = std::dynamic_pointer_cast<FallbackServer>(s)) {
          auto socks = std::dynamic_pointer_cast<socks::Server>(f->Inner());
          if (socks && !socks->PasswordRequired()) {
            warnings.push_back([socks, a = *ip] { socks->WarnIfOpen(a); });
          }
        } else if (auto p = std::dynamic_pointer_cast<PlainServer>(s)) {
          auto http = std::dynamic_pointer_cast<http::Server>(p->Inner());
          if (http && !http->PasswordRequired()) {
            warnings.push_back([http, a = *ip] { http->WarnIfOpen(a); });
          }
        }
      }
      if (in::ServesNetwork(*s, net::Network::UDP)) udp.push_back(s);
    }
    if (!tcp.empty()) {
      std::shared_ptr<common::Runnable> worker =
          std::make_shared<in::TcpWorker>(net::TCPDestination(*ip, port), in::MakeTcpHandler(tcp),
                                          config.tag(), listener, ex, base);
      if (!warnings.empty() && !IsLoopback(*ip)) {
        worker = std::make_shared<OpenProxyWorker>(std::move(worker), [warnings] {
          for (const auto& w : warnings) w();
        });
      }
      inbound->AddWorker(std::move(worker));
    }
    if (!udp.empty()) {
      inbound->AddWorker(std::make_shared<in::UdpWorker>(*ip, port, udp.front(), config.tag(),
                                                         packet_listener, ex, base));
    }
  }
  return inbound;
}

}  // namespace quarl::create::inbound
