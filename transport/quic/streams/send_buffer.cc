#include "transport/quic/streams/send_buffer.h"

#include <algorithm>

namespace quarl::quic::streams {

void SendBuffer::Write(std::span<const uint8_t> data) {
  if (finished_ || reset_) return;
  data_.insert(data_.end(), data.begin(), data.end());
}

void SendBuffer::Reset() {
  reset_ = true;
  finished_ = true;
  base_ += data_.size();
  data_.clear();
  lost_ = IntervalSet();
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(size_t max_len, uint64_t flow_limit) {
  if (reset_) return std::nullopt;
  const uint64_t end = Written();
  if (auto f = lost_.Front()) {
    Chunk c;
    c.retransmission = true;
    c.offset = f->first;
    uint64_t stop = std::min<uint64_t>(f->second, f->first + max_len);
    c.data.assign(data_.begin() + (c.offset - base_), data_.begin() + (stop - base_));
    lost_.Subtract(c.offset, stop);
    if (fin_lost_ && stop == end && lost_.Empty()) {
      c.fin = true;
      fin_lost_ = false;
    }
    return c;
  }
  if (fin_lost_ && sent_ == end) {
    fin_lost_ = false;
    return Chunk{end, {}, true, true};
  }
  uint64_t stop = std::min({end, flow_limit, sent_ + max_len});
  if (stop <= sent_ && !(finished_ && !fin_sent_ && sent_ == end)) return std::nullopt;
  Chunk c;
  c.offset = sent_;
  if (stop > sent_) c.data.assign(data_.begin() + (sent_ - base_), data_.begin() + (stop - base_));
  sent_ = std::max(sent_, stop);
  if (finished_ && sent_ == end && !fin_sent_) {
    c.fin = true;
    fin_sent_ = true;
  }
  return c;
}

void SendBuffer::OnAcked(uint64_t offset, uint64_t len, bool fin) {
  if (reset_) return;
  acked_.Add(offset, offset + len);
  lost_.Subtract(offset, offset + len);
  if (fin) {
    fin_acked_ = true;
    fin_lost_ = false;
  }
  Release();
}

void SendBuffer::OnLost(uint64_t offset, uint64_t len, bool fin) {
  if (reset_) return;
  // Only what no other copy delivered meanwhile goes again.
  uint64_t end = offset + len;
  lost_.Add(std::max(offset, base_), std::max(end, base_));
  // Ranges acknowledged above the base stay out of the lost set.
  IntervalSet acked = acked_;
  while (auto r = acked.Front()) {
    lost_.Subtract(r->first, r->second);
    acked.Subtract(r->first, r->second);
  }
  if (fin && !fin_acked_) fin_lost_ = true;
}

void SendBuffer::Release() {
  auto f = acked_.Front();
  if (!f || f->first > base_) return;
  uint64_t upto = std::min(f->second, Written());
  if (upto <= base_) return;
  data_.erase(data_.begin(), data_.begin() + (upto - base_));
  base_ = upto;
}

bool SendBuffer::AllAcked() const {
  if (reset_) return true;
  return finished_ && fin_acked_ && data_.empty();
}

}  // namespace quarl::quic::streams
