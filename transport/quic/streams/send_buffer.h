#pragma once

// The send side of one stream's bytes: what the application wrote, kept until the peer
// acknowledges it. Lost ranges go out again before new data, and only ranges still unacknowledged
// are resent; the FIN rides with the last byte (or alone) and is resent the same way. After a
// reset (ours, or the answer to STOP_SENDING) nothing more is sent and the bytes are released.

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

  void Write(std::span<const uint8_t> data);
  // No more writes; the FIN is sent after the last byte.
  void Finish() { finished_ = true; }
  // Stops the stream: the final size is what was written.
  void Reset();

  // The next STREAM frame's contents: at most `max_len` bytes, resent ranges first, new data only
  // below `flow_limit` (the offset the peer's credit allows). Nothing when there is nothing to
  // send.
  std::optional<Chunk> Next(size_t max_len, uint64_t flow_limit);
  void OnAcked(uint64_t offset, uint64_t len, bool fin);
  void OnLost(uint64_t offset, uint64_t len, bool fin);

  uint64_t Written() const { return base_ + data_.size(); }
  // The offset below which everything was sent at least once.
  uint64_t SentOffset() const { return sent_; }
  bool Finished() const { return finished_; }
  bool IsReset() const { return reset_; }
  // Everything, the FIN included, was acknowledged.
  bool AllAcked() const;
  // Bytes still held for the peer.
  uint64_t Held() const { return data_.size(); }

 private:
  void Release();

  std::deque<uint8_t> data_;  // bytes from base_ on
  uint64_t base_ = 0;         // everything below was acknowledged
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
