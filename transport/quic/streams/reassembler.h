#pragma once

// The receive side of one stream's bytes: STREAM frames in any order and overlap, handed out in
// order. Only bytes below the flow-control limit are ever stored, and bytes already read are
// dropped on arrival, so what is held never exceeds the window the limit was computed from.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::quic::streams {

class Reassembler {
 public:
  // Data at `offset`; `fin` fixes the final size at its end. `limit` is the highest offset the
  // peer may reach (our MAX_STREAM_DATA). Errors: ErrFlowControl beyond `limit`, ErrFinalSize for
  // a final size that moves or data past it. On error nothing is stored.
  Error Insert(uint64_t offset, std::span<const uint8_t> data, bool fin, uint64_t limit);
  // A RESET_STREAM's final size, checked like a FIN's; the buffered bytes are dropped.
  Error Reset(uint64_t final_size, uint64_t limit);
  // Copies contiguous bytes at the read offset; returns how many.
  size_t Read(std::span<uint8_t> out);

  uint64_t ReadOffset() const { return read_offset_; }
  // The highest offset seen in any frame (what counts against flow control).
  uint64_t Highest() const { return highest_; }
  std::optional<uint64_t> FinalSize() const { return final_size_; }
  // Everything up to the final size was read.
  bool Finished() const { return final_size_ && read_offset_ == *final_size_; }
  // Bytes held (out of order or unread).
  uint64_t Buffered() const { return buffered_; }
  // Bytes readable at once.
  uint64_t Readable() const;

 private:
  Error CheckSize(uint64_t end, bool fin, uint64_t limit) const;

  std::map<uint64_t, std::vector<uint8_t>> segments_;  // disjoint, all at or above read_offset_
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  uint64_t buffered_ = 0;
  std::optional<uint64_t> final_size_;
};

}  // namespace quarl::quic::streams
