/*
 * Registers a builder for HttpConfig that first obtains the security engine, passing on its error,
 * and then makes a Dialer from the config, that engine and the build's socket dialer.
 */
#include "transport/protocols/http/register.h"

#include "kivo/transport/protocols/http/http.pb.h"
#include "transport/protocols/http/http.h"

namespace quarl::httptransport {

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<HttpConfig>(
      [](const HttpConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<Dialer>(m, std::move(engine), b.socket);
      });
}

}  // namespace quarl::httptransport
