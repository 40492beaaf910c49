#include "common/dns/message/message.h"

namespace quarl::dnsmsg {

Result<Message> Unpack(std::span<const uint8_t>) {
  return Err(errors::New("dns: not implemented"));
}

}  // namespace quarl::dnsmsg
