// Test helper: decodes a node text file as the importer does and prints one of its nodes, by name,
// as the JSON of an outbound handler, pointed at 127.0.0.1 and the given port (where the test's own
// server listens) and tagged "node". Everything else stays as decoded.
//
//   decode_node FILE NAME PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/util/decode/corpus.h"
#include "app/util/decode/decode.h"
#include "common/serial/serial.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: decode_node FILE NAME PORT\n");
    return 2;
  }
  auto decoded = quarl::util::Decode(quarl::util::testing::ReadFile(argv[1]), {});
  if (!decoded) {
    std::fprintf(stderr, "decode: %s\n", decoded.error().Message().c_str());
    return 1;
  }
  for (auto c : decoded->Configs) {
    if (c.tag() != argv[2]) continue;
    c.set_tag("node");
    c.set_address("127.0.0.1");
    c.clear_ports();
    auto* r = c.add_ports();
    r->set_from(static_cast<uint32_t>(std::atoi(argv[3])));
    r->set_to(r->from());
    auto json = quarl::serial::EncodeJson(c);
    if (!json) return 1;
    std::printf("%s\n", json->c_str());
    return 0;
  }
  std::fprintf(stderr, "no node named %s\n", argv[2]);
  return 1;
}
