// The peer's transport parameters arrive inside its TLS handshake, before it is authenticated.
// Properties: no crash; a block that decodes encodes again in the plain order and decodes to the
// same encoding; a client's block never holds a server-only parameter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/quic/wire/transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::quic::wire;
  Bytes in(data, size);
  auto client = DecodeTransportParameters(in, Sender::kClient);
  if (client && (client->original_destination_connection_id || client->stateless_reset_token ||
                 client->preferred_address || client->retry_source_connection_id)) {
    std::abort();
  }
  auto p = DecodeTransportParameters(in, Sender::kServer);
  if (client && !p) std::abort();
  if (!p) return 0;
  auto order = DefaultParameterOrder(*p);
  std::vector<uint8_t> once(TransportParametersSize(*p, order));
  Writer w(once);
  if (EncodeTransportParameters(w, *p, order) || w.Written() != once.size()) std::abort();
  auto back = DecodeTransportParameters(once, Sender::kServer);
  if (!back) std::abort();
  auto order2 = DefaultParameterOrder(*back);
  std::vector<uint8_t> twice(TransportParametersSize(*back, order2));
  Writer w2(twice);
  if (EncodeTransportParameters(w2, *back, order2) || twice != once) std::abort();
  return 0;
}
