#include "transport/protocols/splithttp/register.h"

#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "transport/protocols/splithttp/config.h"
#include "transport/protocols/splithttp/dialer.h"
#include "transport/protocols/splithttp/listener.h"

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

void RegisterListener(i::TransportListenerRegistry& registry) {
  registry.Add<SplitHttpConfig>([](const SplitHttpConfig& m,
                                   const i::ListenBuild&) -> Result<i::TransportListen> {
    if (Error e = Validate(m)) return Err(e);
    auto shared = std::make_shared<SharedSessions>();
    i::TransportListen t;
    t.serve = i::ServeWith([m, shared](Context ctx, net::Destination dst,
                                       std::shared_ptr<i::Listener> inner, i::AddConn add) {
      return ListenXH(std::move(ctx), std::move(dst), m, std::move(inner), std::move(add), shared);
    });
    return t;
  });
}

}  // namespace quarl::splithttp
