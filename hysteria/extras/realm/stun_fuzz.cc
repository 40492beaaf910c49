// Arbitrary datagrams through the STUN decoder and the binding-reply reader: nothing crashes, a
// reply that reads has a port and the family's address, and a reply built from it reads back.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "hysteria/extras/realm/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)quarl::realm::DecodeStunMessage(in);
  auto r = quarl::realm::ParseBindingReply(in);
  if (!r) return 0;
  if (!quarl::realm::LooksLikeStun(in) || r->addr.port() == 0) std::abort();
  auto again = quarl::realm::BuildBindingSuccess(r->message.transaction_id, r->addr, true);
  auto back = quarl::realm::ParseBindingReply(again);
  if (!back || back->addr != r->addr) std::abort();
  return 0;
}
