#pragma once

// What the sending and receiving workers use of the connection that owns them.

#include <cstdint>

#include "common/errors/errors.h"
#include "transport/protocols/kcp/config.h"
#include "transport/protocols/kcp/round_trip.h"
#include "transport/protocols/kcp/segment.h"

namespace quarl::kcp {

// Sends one segment as one datagram. The result is for the caller's information only: a lost
// datagram's data goes out again when its time-out comes.
class SegmentWriter {
 public:
  virtual ~SegmentWriter() = default;
  virtual Error Write(const DataSegment& s) = 0;
  virtual Error Write(const AckSegment& s) = 0;
  virtual Error Write(const CmdOnlySegment& s) = 0;
};

class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  virtual uint16_t Conversation() const = 0;
  // Whether the connection is closing (its segments then carry the close bit).
  virtual bool IsClosing() const = 0;
  virtual const KcpConfig& Config() const = 0;
  virtual RoundTripInfo& RoundTrip() = 0;
  virtual SegmentWriter& Output() = 0;
  // Sends a command-only segment with the connection's numbers now.
  virtual void Ping(uint32_t current, Command cmd) = 0;
};

}  // namespace quarl::kcp
