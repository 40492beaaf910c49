/*
 * Holds written bytes in pool blocks until they are acknowledged and yields them as chunks to
 * send. NextView serves lost ranges before new data, OnAcked and OnLost report what became of each
 * chunk, and Release frees front blocks once acknowledgements reach them without a gap. After
 * Reset these calls have no effect.
 */
#include "transport/quic/streams/send_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/bytespool/bytespool.h"

namespace quarl::quic::streams {

SendBuffer::SendBuffer(SendBuffer&& o) noexcept { *this = std::move(o); }

SendBuffer& SendBuffer::operator=(SendBuffer&& o) noexcept {
  if (this == &o) return *this;
  FreeBlocks();
  // The source is left with no blocks, so its destructor frees nothing that now belongs here.
  blocks_ = std::exchange(o.blocks_, {});
  front_skip_ = std::exchange(o.front_skip_, 0);
  tail_fill_ = std::exchange(o.tail_fill_, 0);
  held_ = std::exchange(o.held_, 0);
  base_ = o.base_;
  sent_ = o.sent_;
  acked_ = std::move(o.acked_);
  lost_ = std::move(o.lost_);
  finished_ = o.finished_;
  fin_sent_ = o.fin_sent_;
  fin_lost_ = o.fin_lost_;
  fin_acked_ = o.fin_acked_;
  reset_ = o.reset_;
  return *this;
}

SendBuffer::~SendBuffer() { FreeBlocks(); }

void SendBuffer::FreeBlocks() {
  for (std::byte* b : blocks_) bytespool::Free({b, kBlock});
  blocks_.clear();
  front_skip_ = 0;
  tail_fill_ = 0;
}

void SendBuffer::Write(std::span<const uint8_t> data) {
  if (finished_ || reset_) return;
  while (!data.empty()) {
    if (blocks_.empty() || tail_fill_ == kBlock) {
      blocks_.push_back(bytespool::Alloc(kBlock).data());
      tail_fill_ = 0;
    }
    size_t n = std::min(data.size(), kBlock - tail_fill_);
    std::memcpy(blocks_.back() + tail_fill_, data.data(), n);
    tail_fill_ += n;
    held_ += n;
    data = data.subspan(n);
  }
}

void SendBuffer::Reset() {
  reset_ = true;
  finished_ = true;
  base_ += held_;
  held_ = 0;
  FreeBlocks();
  lost_ = IntervalSet();
}

std::span<const uint8_t> SendBuffer::Span(uint64_t offset, uint64_t stop) const {
  if (stop <= offset) return {};
  size_t at = size_t(offset - base_) + front_skip_;
  size_t in = at % kBlock;
  // Stops at the end of the block, so callers may get less than they asked for and must advance by
  // the size returned.
  size_t n = size_t(std::min<uint64_t>(stop - offset, kBlock - in));
  return {reinterpret_cast<const uint8_t*>(blocks_[at / kBlock]) + in, n};
}

std::optional<SendBuffer::View> SendBuffer::NextView(size_t max_len, uint64_t flow_limit) {
  if (reset_) return std::nullopt;
  const uint64_t end = Written();
  // flow_limit is not applied here, since these bytes were within it when first sent. The range
  // leaves lost_ as it is handed out, so losing this copy needs a new OnLost.
  if (auto f = lost_.Front()) {
    View v;
    v.retransmission = true;
    v.offset = f->first;
    v.data = Span(v.offset, std::min<uint64_t>(f->second, f->first + max_len));
    uint64_t stop = v.offset + v.data.size();
    lost_.Subtract(v.offset, stop);
    // The FIN waits for the last lost range, and only if that range reaches the end.
    if (fin_lost_ && stop == end && lost_.Empty()) {
      v.fin = true;
      fin_lost_ = false;
    }
    return v;
  }
  if (fin_lost_ && sent_ == end) {
    fin_lost_ = false;
    return View{end, {}, true, true};
  }
  uint64_t stop = std::min({end, flow_limit, sent_ + max_len});
  // The second condition lets an empty chunk carry the FIN when all data went out before the
  // stream was finished.
  if (stop <= sent_ && !(finished_ && !fin_sent_ && sent_ == end)) return std::nullopt;
  View v;
  v.offset = sent_;
  v.data = Span(sent_, stop);
  sent_ += v.data.size();
  if (finished_ && sent_ == end && !fin_sent_) {
    v.fin = true;
    fin_sent_ = true;
  }
  return v;
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(size_t max_len, uint64_t flow_limit) {
  auto v = NextView(max_len, flow_limit);
  if (!v) return std::nullopt;
  return Chunk{v->offset, std::vector<uint8_t>(v->data.begin(), v->data.end()), v->fin,
               v->retransmission};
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
  // Clamped to base_, below which all is acknowledged: with base_ 100, losing [50,150) adds
  // [100,150), and losing [50,90) adds nothing.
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
  // With base_ 0 and [5,10) acknowledged, nothing is released; once [0,5) follows, base_ moves to
  // 10 in one step.
  if (!f || f->first > base_) return;
  uint64_t upto = std::min(f->second, Written());
  if (upto <= base_) return;
  const uint64_t n = upto - base_;
  base_ = upto;
  held_ -= n;
  if (held_ == 0) {
    FreeBlocks();
    return;
  }
  front_skip_ += size_t(n);
  // Whole blocks only; a partly acknowledged front block stays, with front_skip_ marking where its
  // live bytes begin.
  while (front_skip_ >= kBlock) {
    bytespool::Free({blocks_.front(), kBlock});
    blocks_.pop_front();
    front_skip_ -= kBlock;
  }
}

bool SendBuffer::AllAcked() const {
  // A reset stream has no data left to deliver.
  if (reset_) return true;
  return finished_ && fin_acked_ && held_ == 0;
}

}  // namespace quarl::quic::streams
