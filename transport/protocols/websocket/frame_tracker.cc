#include "transport/protocols/websocket/frame_tracker.h"

#include <algorithm>

namespace quarl::websocket {

void FrameTracker::Arrived(std::span<const std::byte> bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n && !lost_) {
    if (head_) {
      head_tail_ = (head_tail_ << 8) | static_cast<uint8_t>(bytes[i++]);
      if (head_tail_ == 0x0d0a0d0a) {
        head_ = false;
        next_ = pos_ = arrived_ + i;
      } else if (arrived_ + i >= kMaxHeadBytes) {
        lost_ = true;
      }
      continue;
    }
    const uint64_t at = arrived_ + i;
    if (hdr_len_ == 0 && at < next_) {
      i += static_cast<size_t>(std::min<uint64_t>(next_ - at, n - i));
      continue;
    }
    hdr_[hdr_len_++] = static_cast<uint8_t>(bytes[i++]);
    TakeHeader();
  }
  arrived_ += n;
}

bool FrameTracker::TakeHeader() {
  if (hdr_len_ < 2) return false;
  const uint8_t b0 = hdr_[0];
  const uint8_t len7 = hdr_[1] & 0x7f;
  const bool masked = (hdr_[1] & 0x80) != 0;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const size_t need = 2 + ext + (masked ? 4 : 0);
  if (hdr_len_ < need) return false;
  uint64_t len = len7;
  if (ext > 0) {
    len = 0;
    for (size_t k = 0; k < ext; ++k) len = (len << 8) | hdr_[2 + k];
  }
  const uint8_t opcode = b0 & 0x0f;
  const bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xa);
  const bool fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0 || !known || (IsControl(opcode) && (len > 125 || !fin)) || (len >> 62) ||
      frames_.size() >= kMaxFrames) {
    lost_ = true;
    return false;
  }
  const uint64_t payload = next_ + need;
  frames_.push_back(Frame{payload, payload + len, opcode});
  next_ = payload + len;
  hdr_len_ = 0;
  return true;
}

void FrameTracker::Delivered(size_t n) {
  while (n > 0 && !lost_) {
    if (frames_.empty()) {
      lost_ = true;  // more than arrived: the count is not the library's
      return;
    }
    Frame& f = frames_.front();
    if (IsControl(f.opcode) || f.payload == f.end) {
      // Passed within the read that returned these bytes.
      pos_ = f.end;
      frames_.pop_front();
      continue;
    }
    const uint64_t from = std::max(pos_, f.payload);
    const uint64_t take = std::min<uint64_t>(n, f.end - from);
    pos_ = from + take;
    n -= static_cast<size_t>(take);
    if (pos_ == f.end) frames_.pop_front();
  }
}

bool FrameTracker::Ready() const {
  if (lost_ || head_) return false;
  for (const Frame& f : frames_) {
    // Inside a data frame's payload: any byte of it that has arrived is returned.
    if (pos_ > f.payload) return arrived_ > pos_;
    if (IsControl(f.opcode)) {
      // The library answers a whole ping and passes a whole pong, then reads on.
      if (f.opcode == kClose || arrived_ < f.end) return false;
      continue;
    }
    if (f.payload == f.end) continue;
    return arrived_ > f.payload;
  }
  return false;
}

}  // namespace quarl::websocket
