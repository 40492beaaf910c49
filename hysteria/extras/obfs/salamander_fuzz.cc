// Arbitrary datagrams through the Salamander unwrapper into a reader's buffer of a chosen size:
// nothing crashes, the result is the datagram less its salt or nothing, and a datagram obfuscated
// here comes back as it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hysteria/extras/obfs/salamander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto obfs = std::move(
      *quarl::obfs::SalamanderObfuscator::New(std::vector<uint8_t>{'f', 'u', 'z', 'z', 'e', 'r'}));
  if (size < 2) return 0;
  size_t room = size_t(data[0] << 8 | data[1]);
  std::span<const uint8_t> in(data + 2, size - 2);
  std::vector<uint8_t> out(room);
  size_t n = obfs->Deobfuscate(in, out);
  bool fits = in.size() > 8 && room >= in.size() - 8;
  if (n != (fits ? in.size() - 8 : 0)) std::abort();

  std::vector<uint8_t> wire(in.size() + 8), back(in.size());
  if (obfs->Obfuscate(in, wire) != wire.size()) std::abort();
  if (in.empty()) return 0;
  if (obfs->Deobfuscate(wire, back) != in.size()) std::abort();
  if (std::memcmp(back.data(), in.data(), in.size()) != 0) std::abort();
  return 0;
}
