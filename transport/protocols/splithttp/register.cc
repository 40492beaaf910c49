#include "transport/protocols/splithttp/register.h"

#include "kivo/transport/protocols/splithttp/splithttp.pb.h"

namespace quarl::splithttp {

void RegisterTransport(i::TransportRegistry& registry) {
  i::AddUnavailableTransport<kivo::transport::protocols::splithttp::SplitHttpConfig>(registry,
                                                                                     "splithttp");
}

}  // namespace quarl::splithttp
