// Arbitrary bodies through the event-stream reader, cut where the first byte says: nothing
// crashes, and feeding the body whole or in pieces gives the same events.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hysteria/extras/realm/event_stream.h"

namespace {

size_t Count(std::string_view body, size_t chunk, bool& failed) {
  quarl::realm::EventStreamParser p;
  size_t n = 0;
  for (size_t i = 0; i < body.size(); i += chunk) {
    p.Feed(body.substr(i, chunk));
    while (p.Next()) ++n;
  }
  failed = p.Failed();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  bool failed_whole = false, failed_cut = false;
  size_t whole = Count(body, body.size() + 1, failed_whole);
  size_t cut = Count(body, chunk, failed_cut);
  if (whole != cut || failed_whole != failed_cut) std::abort();
  return 0;
}
