#pragma once

// How a stream's bytes are cut into units: as the writer likes (a byte stream) or one unit per
// datagram. The value is one byte on the wire.

#include <cstdint>

namespace quarl::protocol {

enum class TransferType : uint8_t {
  kStream = 0,
  kPacket = 1,
};

}  // namespace quarl::protocol
