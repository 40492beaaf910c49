#include "transport/dialer_factory.h"

#include "transport/builtin.h"
#include "transport/dial_chain.h"
#include "transport/host_resolver.h"
#include "transport/protocols/tcp/register.h"

namespace quarl::transport {

namespace {

std::string Describe(const google::protobuf::Message& m) {
  return m.GetTypeName() + "{" + m.ShortDebugString() + "}";
}

}  // namespace

Result<std::shared_ptr<security::Engine>> GetSecurityEngine(
    const google::protobuf::Message* security, std::shared_ptr<i::ECHResolver> ech,
    bool user_written) {
  if (security == nullptr) return std::shared_ptr<security::Engine>();
  const auto* make = BuiltinSecurity().Find(*security);
  if (make == nullptr) return Err(errors::New("invalid security config: " + Describe(*security)));
  return (*make)(*security, i::SecurityBuild{std::move(ech), user_written});
}

Result<std::shared_ptr<i::Dialer>> NewDialer(std::shared_ptr<google::protobuf::Message> protocol,
                                             const google::protobuf::Message* security,
                                             std::shared_ptr<i::DialerListener> socket,
                                             std::shared_ptr<i::ECHResolver> ech,
                                             bool user_written_security) {
  if (!protocol) protocol = tcp::DefaultTransportConfig();
  i::DialBuild build;
  build.protocol = protocol.get();
  build.security = security;
  build.engine = [security, ech, user_written_security] {
    return GetSecurityEngine(security, ech, user_written_security);
  };
  build.socket = socket;
  build.ech = std::move(ech);
  build.user_written = user_written_security;
  const auto* make = BuiltinTransports().Find(*protocol);
  if (make == nullptr) {
    // A bad security layer is reported first, as with a known transport.
    QUARL_ASSIGN_OR_RETURN(auto engine, build.engine());
    (void)engine;
    return Err(errors::New("invalid transport config: " + Describe(*protocol)));
  }
  QUARL_ASSIGN_OR_RETURN(auto proto, (*make)(*protocol, build));
  return std::shared_ptr<i::Dialer>(std::make_shared<UdpDialer>(std::move(proto), socket));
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
