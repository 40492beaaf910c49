#include "transport/security/reality/register.h"

#include "common/log/log.h"
#include "transport/security/reality/config.h"
#include "transport/security/reality/engine.h"
#include "transport/security/reality/server_conn.h"

namespace quarl::reality {

void RegisterSecurity(i::SecurityRegistry& registry) {
  registry.Add<RealityConfig>(
      [](const RealityConfig& m,
         const i::SecurityBuild& b) -> Result<std::shared_ptr<security::Engine>> {
        auto e = NewEngine(m, BuildOptions{.user_written = b.user_written});
        if (!e) return Err(errors::Wrap("failed to create reality engine: {}", e.error()));
        return std::shared_ptr<security::Engine>(std::move(*e));
      });
}

void RegisterListener(i::SecurityListenerRegistry& registry) {
  // Listening without the layer that was asked for would serve in the clear: the listen fails.
  registry.Add<RealityConfig>([](const RealityConfig& m,
                                 const i::SecurityListenBuild&) -> Result<i::SecureListen> {
    // An inbound's configuration is always the user's own, so its key log path is honoured.
    auto settings = std::make_shared<const ServerSettings>(GetREALITYConfig(m, true));
    if (settings->private_key.size() != 32) {
      return Err(errors::New("REALITY: the private key is not 32 bytes"));
    }
    return i::SecureListen([settings](std::shared_ptr<i::NetListener> l) {
      log::Info("reality server: own TLS 1.3 server", log::F("addr", l->Addr().NetAddr()));
      return std::shared_ptr<i::NetListener>(std::make_shared<Listener>(std::move(l), settings));
    });
  });
}

}  // namespace quarl::reality
