// Arbitrary datagrams through DecodePunchPacket: nothing crashes, what decodes has a known type
// and a padding length that matches its size, and an encoded packet always decodes.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "hysteria/extras/realm/punch_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kNonce = "00112233445566778899aabbccddeeff";
  static const char* kObfs = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::span<const uint8_t> in(data, size);
  auto p = quarl::realm::DecodePunchPacket(in, kNonce, kObfs);
  if (p) {
    if (p->type != quarl::realm::kPunchHello && p->type != quarl::realm::kPunchAck) std::abort();
    if (static_cast<size_t>(p->padding_length) + quarl::realm::kPunchHeaderLen != size)
      std::abort();
  }
  static const auto key = *quarl::realm::ParsePunchMetadata(kNonce, kObfs);
  auto d = quarl::realm::EncodePunchPacketPadded(
      size % 2 ? quarl::realm::kPunchHello : quarl::realm::kPunchAck, key, size % 1025);
  if (!d || !quarl::realm::DecodePunchPacket(*d, key)) std::abort();
  return 0;
}
