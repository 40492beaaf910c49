#include "transport/protocols/kcp/register.h"

#include "transport/protocols/kcp/dialer.h"
#include "transport/protocols/kcp/listener.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/security/tls/config.h"

namespace quarl::kcp {

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<KcpConfig>(
      [](const KcpConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        // A header that cannot be made is reported by the dial, as before; its size counts here
        // only when it can.
        auto header = GetPackerHeader(&m);
        const int32_t overhead =
            (header && *header ? (*header)->Size() : 0) + GetSecurity(&m)->Overhead();
        if (Error err = Validate(m, overhead)) return Err(err);
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<KcpDialer>(m, std::move(engine), b.socket);
      });
}

void RegisterListener(i::TransportListenerRegistry& registry) {
  registry.Add<KcpConfig>([](const KcpConfig& m,
                             const i::ListenBuild& b) -> Result<i::TransportListen> {
    auto header = GetPackerHeader(&m);
    const int32_t overhead =
        (header && *header ? (*header)->Size() : 0) + GetSecurity(&m)->Overhead();
    if (Error err = Validate(m, overhead)) return Err(err);
    // TLS goes over each mKCP connection; REALITY is not applied to mKCP.
    std::shared_ptr<const tls::Config> tls_config;
    if (b.security != nullptr &&
        b.security->GetDescriptor()->full_name() == tls::TlsConfig::descriptor()->full_name()) {
      tls::TlsConfig tls_message;
      tls_message.ParseFromString(b.security->SerializeAsString());
      auto built =
          tls::GetTLSConfig(&tls_message, {}, tls::BuildOptions{.user_written = b.user_written});
      if (!built) return Err(built.error());
      tls_config = std::move(*built);
    }
    i::TransportListen t;
    t.own_socket = true;
    t.serve = i::ServeWith([m, tls_config, socket = b.socket](Context ctx, net::Destination dst,
                                                              std::shared_ptr<i::Listener>,
                                                              i::AddConn add) {
      return Listener::Listen(std::move(ctx), std::move(dst), m, tls_config, socket,
                              std::move(add));
    });
    return t;
  });
}

}  // namespace quarl::kcp
