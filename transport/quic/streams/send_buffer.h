#pragma once

// The send side of one stream's bytes: what the application wrote, kept until the peer
// acknowledges it. Lost ranges go out again before new data, and only ranges still unacknowledged
// are resent; the FIN rides with the last byte (or alone) and is resent the same way. After a
// reset (ours, or the answer to STOP_SENDING) nothing more is sent and the bytes are released.
//
// The bytes live in pooled blocks of equal size, so a packet is written straight from them: a
// frame's view stays valid until the buffer next changes (a write, an acknowledgement, a reset).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "transport/quic/streams/interval_set.h"

namespace quarl::quic::streams {

class SendBuffer {
 public:
  struct Chunk {
    uint64_t offset = 0;
    std::vector<uint8_t> data;
    bool fin = false;
    bool retransmission = false;
  };
  // A chunk's bytes left where they are held.
  struct View {
    uint64_t offset = 0;
    std::span<const uint8_t> data;
    bool fin = false;
    bool retransmission = false;
  };
  // The size of one block of held bytes; a view never crosses from one block into the next.
  static constexpr size_t kBlock = 8192;

  SendBuffer() = default;
  SendBuffer(SendBuffer&& o) noexcept;
  SendBuffer& operator=(SendBuffer&& o) noexcept;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer();

  void Write(std::span<const uint8_t> data);
  // No more writes; the FIN is sent after the last byte.
  void Finish() { finished_ = true; }
  // Stops the stream: the final size is what was written.
  void Reset();

  // The next STREAM frame's contents: at most `max_len` bytes, resent ranges first, new data only
  // below `flow_limit` (the offset the peer's credit allows). Nothing when there is nothing to
  // send. Next copies the bytes out; NextView points into the buffer.
  std::optional<Chunk> Next(size_t max_len, uint64_t flow_limit);
  std::optional<View> NextView(size_t max_len, uint64_t flow_limit);
  void OnAcked(uint64_t offset, uint64_t len, bool fin);
  void OnLost(uint64_t offset, uint64_t len, bool fin);

  uint64_t Written() const { return base_ + held_; }
  // The offset below which everything was sent at least once.
  uint64_t SentOffset() const { return sent_; }
  bool Finished() const { return finished_; }
  bool IsReset() const { return reset_; }
  // Everything, the FIN included, was acknowledged.
  bool AllAcked() const;
  // Bytes still held for the peer.
  uint64_t Held() const { return held_; }

 private:
  void Release();
  void FreeBlocks();
  // The held bytes from `offset` up to `stop`, or up to the end of the block `offset` lies in.
  std::span<const uint8_t> Span(uint64_t offset, uint64_t stop) const;

  std::deque<std::byte*> blocks_;  // pooled, kBlock bytes each; the held bytes in order
  size_t front_skip_ = 0;          // released bytes at the start of the first block
  size_t tail_fill_ = 0;           // written bytes of the last block
  uint64_t held_ = 0;              // bytes from base_ on
  uint64_t base_ = 0;              // everything below was acknowledged
  uint64_t sent_ = 0;
  IntervalSet acked_;
  IntervalSet lost_;
  bool finished_ = false;
  bool fin_sent_ = false;
  bool fin_lost_ = false;
  bool fin_acked_ = false;
  bool reset_ = false;
};

}  // namespace quarl::quic::streams
