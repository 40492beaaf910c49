#include "transport/protocols/kcp/register.h"

#include "transport/protocols/kcp/dialer.h"
#include "transport/protocols/kcp/packet.h"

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

}  // namespace quarl::kcp
