#include "transport/protocols/http/register.h"

#include "kivo/transport/protocols/http/http.pb.h"

namespace quarl::httptransport {

void RegisterTransport(i::TransportRegistry& registry) {
  i::AddUnavailableTransport<kivo::transport::protocols::http::HttpConfig>(registry, "http");
}

}  // namespace quarl::httptransport
