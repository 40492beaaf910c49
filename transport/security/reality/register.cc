#include "transport/security/reality/register.h"

#include "kivo/transport/security/reality/reality.pb.h"

namespace quarl::reality {

void RegisterSecurity(i::SecurityRegistry& registry) {
  using kivo::transport::security::reality::RealityConfig;
  registry.Add<RealityConfig>(
      [](const RealityConfig&,
         const i::SecurityBuild&) -> Result<std::shared_ptr<security::Engine>> {
        return Err(errors::Wrap("failed to create reality engine: {}",
                                errors::New("reality engine is not available")));
      });
}

}  // namespace quarl::reality
