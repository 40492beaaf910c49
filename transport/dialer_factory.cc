#include "transport/dialer_factory.h"

#include "kivo/transport/protocols/grpc/grpc.pb.h"
#include "kivo/transport/protocols/http/http.pb.h"
#include "kivo/transport/protocols/httpupgrade/httpupgrade.pb.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"
#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/dial_chain.h"
#include "transport/host_resolver.h"
#include "transport/protocols/tcp/dial.h"
#include "transport/security/tls/engine.h"

namespace quarl::transport {

namespace pb = kivo::transport;

namespace {

// Raw TCP as a transport protocol.
class TcpDialer final : public i::Dialer {
 public:
  TcpDialer(pb::protocols::tcp::TcpConfig config, std::shared_ptr<security::Engine> engine,
            std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    return tcp::Dial(std::move(ctx), std::move(dst), config_, engine_, socket_);
  }

 private:
  const pb::protocols::tcp::TcpConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

// A transport whose implementation is not part of this build: the handler is built, and every
// stream dial through it fails with a clear error. UDP destinations never reach it (UdpDialer).
class UnavailableDialer final : public i::Dialer {
 public:
  explicit UnavailableDialer(std::string name) : name_(std::move(name)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination) override {
    co_return Err(errors::New("transport not available: " + name_));
  }

 private:
  const std::string name_;
};

std::string Describe(const google::protobuf::Message& m) {
  return m.GetTypeName() + "{" + m.ShortDebugString() + "}";
}

}  // namespace

Result<std::shared_ptr<security::Engine>> GetSecurityEngine(
    const google::protobuf::Message* security, std::shared_ptr<i::ECHResolver> ech,
    bool user_written) {
  if (security == nullptr) return std::shared_ptr<security::Engine>();
  if (const auto* t = dynamic_cast<const pb::security::tls::TlsConfig*>(security)) {
    auto e = tls::NewEngine(*t, std::move(ech), tls::BuildOptions{.user_written = user_written});
    if (!e) return Err(errors::Wrap("failed to create tls engine: {}", e.error()));
    return std::shared_ptr<security::Engine>(std::move(*e));
  }
  // The REALITY engine is not part of this build; a configured one fails the build of the
  // handler rather than letting it dial in the clear.
  if (dynamic_cast<const pb::security::reality::RealityConfig*>(security) != nullptr) {
    return Err(errors::Wrap("failed to create reality engine: {}",
                            errors::New("reality engine is not available")));
  }
  return Err(errors::New("invalid security config: " + Describe(*security)));
}

Result<std::shared_ptr<i::Dialer>> NewDialer(std::shared_ptr<google::protobuf::Message> protocol,
                                             const google::protobuf::Message* security,
                                             std::shared_ptr<i::DialerListener> socket,
                                             std::shared_ptr<i::ECHResolver> ech,
                                             bool user_written_security) {
  if (!protocol) protocol = std::make_shared<pb::protocols::tcp::TcpConfig>();
  // A WebSocket config without a host speaks to the server name of its security layer.
  if (auto* ws = dynamic_cast<pb::protocols::websocket::WebsocketConfig*>(protocol.get())) {
    if (security != nullptr && ws->host().empty()) {
      if (auto* t = dynamic_cast<const pb::security::tls::TlsConfig*>(security)) {
        ws->set_host(t->server_name());
      } else if (auto* r = dynamic_cast<const pb::security::reality::RealityConfig*>(security)) {
        ws->set_host(r->server_name());
      }
    }
  }
  QUARL_ASSIGN_OR_RETURN(auto engine, GetSecurityEngine(security, ech, user_written_security));
  std::shared_ptr<i::Dialer> proto;
  if (auto* tcp = dynamic_cast<const pb::protocols::tcp::TcpConfig*>(protocol.get())) {
    proto = std::make_shared<TcpDialer>(*tcp, engine, socket);
  } else if (dynamic_cast<const pb::protocols::kcp::KcpConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("kcp");
  } else if (dynamic_cast<const pb::protocols::websocket::WebsocketConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("websocket");
  } else if (dynamic_cast<const pb::protocols::httpupgrade::HttpUpgradeConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("httpupgrade");
  } else if (dynamic_cast<const pb::protocols::grpc::GrpcConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("grpc");
  } else if (dynamic_cast<const pb::protocols::http::HttpConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("http");
  } else if (dynamic_cast<const pb::protocols::splithttp::SplitHttpConfig*>(protocol.get())) {
    proto = std::make_shared<UnavailableDialer>("splithttp");
  } else {
    return Err(errors::New("invalid transport config: " + Describe(*protocol)));
  }
  return std::shared_ptr<i::Dialer>(std::make_shared<UdpDialer>(proto, socket));
}

std::shared_ptr<i::DialerListener> DialerFactoryImp::SocketDialer(Config& config) const {
  if (!config.socket) config.socket = std::make_shared<SocketSetting>();
  const SocketSetting& s = *config.socket;
  // A setting that already names an interface is never re-pinned.
  bool names_interface =
      s.bind_to_device4 != 0 || s.bind_to_device6 != 0 || !s.bind_to_device_name.empty();
  if (options_.bind_to_default_nic && !names_interface) {
    return std::make_shared<BindToDefaultNICDialer>(config.socket,
                                                    options_.default_interface_monitor);
  }
  return config.socket;
}

Result<std::shared_ptr<i::Dialer>> DialerFactoryImp::GetDialer(std::shared_ptr<Config> config) {
  if (!config) config = std::make_shared<Config>();
  if (!config->socket) config->socket = std::make_shared<SocketSetting>();
  if (options_.dial_timeout > clock::Duration::zero() &&
      config->socket->dial_timeout == clock::Duration::zero()) {
    config->socket->dial_timeout = options_.dial_timeout;
  }
  std::shared_ptr<i::DialerListener> socket = SocketDialer(*config);
  if (options_.ip_resolver) {
    socket = std::make_shared<ResolveDomainDialer>(
        socket, options_.ip_resolver, options_.default_interface_monitor, config->domain_strategy);
  }
  return NewDialer(config->protocol, config->security.get(), socket, config->dns_server,
                   config->user_written_security);
}

std::shared_ptr<i::IPResolver> DialerFactoryImp::DomainResolver() const {
  return options_.ip_resolver ? options_.ip_resolver : DefaultHostResolver();
}

Result<std::shared_ptr<i::PacketListener>> DialerFactoryImp::GetPacketListener(
    std::shared_ptr<Config> config) {
  if (!config) config = std::make_shared<Config>();
  return std::shared_ptr<i::PacketListener>(SocketDialer(*config));
}

Result<std::shared_ptr<i::Dialer>> HandlerDialerFactory::GetDialer(std::shared_ptr<Config> config) {
  if (!config) config = std::make_shared<Config>();
  return NewDialer(config->protocol, config->security.get(), handler_, ech_resolver_,
                   config->user_written_security);
}

}  // namespace quarl::transport
