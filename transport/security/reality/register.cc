#include "transport/security/reality/register.h"

#include "transport/security/reality/engine.h"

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
  registry.Add<RealityConfig>(
      [](const RealityConfig&, const i::SecurityListenBuild&) -> Result<i::SecureListen> {
        return Err(errors::New("reality server listener not supported yet"));
      });
}

}  // namespace quarl::reality
