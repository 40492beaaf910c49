// Base64 in its four forms, port lists and the stored extra query: results or errors, never a
// crash; a port list that parses writes back to a list that parses the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/util/sub/sub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)quarl::sub::DecodeBase64(text);
  auto ports = quarl::sub::TryParsePorts(text);
  if (!ports.empty()) {
    google::protobuf::RepeatedPtrField<kivo::common::net::PortRange> field(ports.begin(),
                                                                           ports.end());
    auto again = quarl::sub::TryParsePorts(quarl::sub::PortRangesToString(field));
    if (again.size() != ports.size()) __builtin_trap();
  }
  (void)quarl::sub::ShareLinkQueryExtraFromStored(text);
  return 0;
}
