#pragma once

// gRPC messages on the wire: each is a 5-byte prefix (a compression flag, always 0 here, and the
// big-endian length) followed by the encoded message. The tunnel's two messages are encoded by
// hand so that payload bytes are never copied: a `Hunk` is field 1 (tag 0x0A, varint length,
// bytes), absent when empty; a `MultiHunk` repeats field 1 once per item, empty items included.
//
// Sending puts the prefix and the field heads into the headroom of the buffers that carry the
// payload. Receiving collects one whole message into a block of its own (the only copy), whose
// fields are then handed on in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"

namespace quarl::grpctransport {

// The largest message either side takes: a longer one ends the call before any of it is kept.
inline constexpr uint32_t kMaxMessageBytes = 4 << 20;
inline constexpr size_t kPrefixBytes = 5;
// A sent MultiHunk carries at most this many payload bytes; a larger write goes as several.
inline constexpr int64_t kMaxSendBatchBytes = 1 << 20;

// One received message: its bytes, inside a block the message shares with what is handed out
// from it.
struct Message {
  std::shared_ptr<std::byte[]> block;
  std::span<std::byte> bytes;
};

// Reads messages out of a byte stream that arrives in chunks.
class MessageParser {
 public:
  explicit MessageParser(uint32_t max_bytes = kMaxMessageBytes) : max_(max_bytes) {}

  // Takes bytes of `data` up to the end of the next message and returns how many it took. A
  // prefix that announces more than the limit, or a compressed message, is an error (and so is
  // everything after it).
  Result<size_t> Feed(std::span<const std::byte> data);
  // The message Feed completed, once.
  std::optional<Message> Take();
  // Whether part of a message has been read (the stream must not end here).
  bool Partial() const { return have_ > 0 || (body_ && filled_ < size_); }

 private:
  uint32_t max_;
  std::byte prefix_[kPrefixBytes]{};
  size_t have_ = 0;  // prefix bytes read
  std::shared_ptr<std::byte[]> body_;
  size_t size_ = 0;
  size_t filled_ = 0;
  std::optional<Message> ready_;
  Error failed_;
};

// The data field of an encoded Hunk (the last one when it repeats; empty when absent).
Result<std::span<std::byte>> ParseHunk(std::span<std::byte> msg);
// The items of an encoded MultiHunk, in order.
Result<std::vector<std::span<std::byte>>> ParseMultiHunk(std::span<std::byte> msg);

// Bytes of the varint of v.
size_t VarintBytes(uint64_t v);

// Turns each non-empty buffer of `mb` into one framed Hunk message, in place; empty buffers are
// released.
buf::MultiBuffer FrameHunks(buf::MultiBuffer mb);
// Frames the non-empty buffers of `mb` as MultiHunk messages of at most kMaxSendBatchBytes of
// payload each (one message for an ordinary write).
buf::MultiBuffer FrameMultiHunks(buf::MultiBuffer mb);
// The framed Hunk of `data` in fresh pooled buffers.
buf::MultiBuffer FrameHunkCopy(std::span<const std::byte> data);

// The error of a message over the limit, in the runtime's words.
Error TooLargeError(uint64_t size, uint32_t max);

}  // namespace quarl::grpctransport
