#include "transport/protocols/grpc/register.h"

#include "kivo/transport/protocols/grpc/grpc.pb.h"

namespace quarl::grpctransport {

void RegisterTransport(i::TransportRegistry& registry) {
  i::AddUnavailableTransport<kivo::transport::protocols::grpc::GrpcConfig>(registry, "grpc");
}

}  // namespace quarl::grpctransport
