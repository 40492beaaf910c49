/*
 * Registers for GrpcConfig a builder that obtains the engine first, passing its error on, and then
 * hands it to a new Dialer.
 */
#include "transport/protocols/grpc/register.h"

#include "transport/protocols/grpc/grpc.h"

namespace quarl::grpctransport {

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<GrpcConfig>(
      [](const GrpcConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        return std::make_shared<Dialer>(m, std::move(engine), b.socket);
      });
}

}  // namespace quarl::grpctransport
