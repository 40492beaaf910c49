#include "transport/protocols/splithttp/register.h"

#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "transport/protocols/splithttp/dialer.h"

namespace quarl::splithttp {

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<SplitHttpConfig>(
      [](const SplitHttpConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        auto d = NewXhttpDialer(m, std::move(engine), b.socket, b.ech, b.user_written);
        if (!d) return Err(d.error());
        return std::shared_ptr<i::Dialer>(std::move(*d));
      });
}

}  // namespace quarl::splithttp
