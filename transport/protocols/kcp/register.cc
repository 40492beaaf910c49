#include "transport/protocols/kcp/register.h"

#include "kivo/transport/protocols/kcp/kcp.pb.h"

namespace quarl::kcp {

void RegisterTransport(i::TransportRegistry& registry) {
  i::AddUnavailableTransport<kivo::transport::protocols::kcp::KcpConfig>(registry, "kcp");
}

}  // namespace quarl::kcp
