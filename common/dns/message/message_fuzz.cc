// DNS messages come from hostile networks and record texts from configurations.
// Properties: no crash or unbounded work on any input; a message that decodes encodes again, and
// that encoding decodes to the same message; a zone-file text that parses prints a text that
// parses back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/dns/message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::dnsmsg;
  auto msg = Unpack(std::span(data, size));
  if (msg) {
    (void)ToString(*msg);
    auto wire = Pack(*msg);
    // Everything that decoded is within the bounds Pack checks, except a message that grew past
    // 64 KiB where targets that are never compressed were compressed on the wire.
    if (!wire) {
      if (wire.error().Message() != "dns: message too large") std::abort();
      return 0;
    }
    auto again = Unpack(*wire);
    if (!again || !(*again == *msg)) std::abort();
    for (const auto* section : {&msg->answers, &msg->authorities, &msg->additionals}) {
      for (const auto& rr : *section) {
        if (rr.type == kTypeOPT) continue;
        auto parsed = ParseRR(rr.String());
        // Types without a text form of their own print generically and still parse back.
        if (!parsed || !*parsed || !(**parsed == rr)) std::abort();
      }
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rr = ParseRR(text);
  if (rr && *rr) {
    auto again = ParseRR((*rr)->String());
    if (!again || !*again || !(**again == **rr)) std::abort();
    Message m;
    m.answers.push_back(**rr);
    auto wire = Pack(m);
    if (wire) {
      auto back = Unpack(*wire);
      if (!back || !(*back == m)) std::abort();
    }
  }
  return 0;
}
