#include "transport/protocols/httpupgrade/register.h"

#include "kivo/transport/protocols/httpupgrade/httpupgrade.pb.h"

namespace quarl::httpupgrade {

void RegisterTransport(i::TransportRegistry& registry) {
  i::AddUnavailableTransport<kivo::transport::protocols::httpupgrade::HttpUpgradeConfig>(
      registry, "httpupgrade");
}

}  // namespace quarl::httpupgrade
