#pragma once

// The three kinds of segment two mKCP connections exchange, and their wire forms. All integers are
// big-endian. Every segment starts with the same head: conversation (2 bytes), command (1) and
// option (1); a datagram holds one or more segments back to back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/buf/buffer.h"

namespace quarl::kcp {

using Command = uint8_t;
inline constexpr Command CommandAck = 0;
inline constexpr Command CommandData = 1;
inline constexpr Command CommandTerminate = 2;
inline constexpr Command CommandPing = 3;

using SegmentOption = uint8_t;
// The sender has closed its side of the stream.
inline constexpr SegmentOption SegmentOptionClose = 1;

inline constexpr int32_t kDataSegmentOverhead = 18;
inline constexpr int32_t kAckSegmentOverhead = 17;
inline constexpr int32_t kCmdOnlySegmentSize = 16;
// The most numbers a writer puts in one ack segment.
inline constexpr size_t kAckListMax = 128;

// Command 1: a block of the stream. `payload` is owned by the segment until it is released.
struct DataSegment {
  uint16_t Conv = 0;
  SegmentOption Option = 0;
  uint32_t Timestamp = 0;
  uint32_t Number = 0;
  uint32_t SendingNext = 0;
  buf::Buffer payload;
  // Kept by the sender: the connection time at or after which it is sent again, and how often it
  // has been sent.
  uint32_t timeout = 0;
  uint32_t transmit = 0;

  int32_t ByteSize() const { return kDataSegmentOverhead + payload.Len(); }
  void Release() { payload.Release(); }
};

// Command 0: the numbers of data segments received.
struct AckSegment {
  uint16_t Conv = 0;
  SegmentOption Option = 0;
  uint32_t ReceivingWindow = 0;
  uint32_t ReceivingNext = 0;
  uint32_t Timestamp = 0;
  std::vector<uint32_t> NumberList;

  int32_t ByteSize() const { return kAckSegmentOverhead + 4 * int32_t(NumberList.size()); }
  bool IsFull() const { return NumberList.size() == kAckListMax; }
  bool IsEmpty() const { return NumberList.empty(); }
  void PutNumber(uint32_t n) { NumberList.push_back(n); }
  // Takes `t` when it is later in 32-bit wrap-around order.
  void PutTimestamp(uint32_t t) {
    if (t - Timestamp < 0x7FFFFFFF) Timestamp = t;
  }
};

// Commands 2, 3 and any other value: the sender's numbers and time-out.
struct CmdOnlySegment {
  uint16_t Conv = 0;
  Command Cmd = CommandPing;
  SegmentOption Option = 0;
  uint32_t SendingNext = 0;
  uint32_t ReceivingNext = 0;
  uint32_t PeerRTO = 0;

  int32_t ByteSize() const { return kCmdOnlySegmentSize; }
};

using Segment = std::variant<AckSegment, DataSegment, CmdOnlySegment>;

uint16_t ConversationOf(const Segment& s);
Command CommandOf(const Segment& s);
int32_t ByteSizeOf(const Segment& s);

// Write exactly ByteSize() bytes into the front of `out`, which must have room for them.
void Serialize(const DataSegment& s, std::span<std::byte> out);
void Serialize(const AckSegment& s, std::span<std::byte> out);
void Serialize(const CmdOnlySegment& s, std::span<std::byte> out);
void Serialize(const Segment& s, std::span<std::byte> out);

// The first segment in `bytes` and the bytes behind it; none when the bytes do not hold one. A
// data segment's payload is copied into a fresh pooled buffer.
std::optional<std::pair<Segment, std::span<const std::byte>>> ReadSegment(
    std::span<const std::byte> bytes);

}  // namespace quarl::kcp
