/*
 * Reassembles incoming bytes by offset and hands out outgoing ones in chunks. Insert fills a
 * window that Take drains from the front; OnLost queues ranges that Next serves before new data.
 */
#include "transport/quic/conn/crypto_stream.h"

#include <algorithm>
#include <cstring>

namespace quarl::quic::conn {

bool CryptoReceiver::Insert(uint64_t offset, std::string_view data) {
  uint64_t end = offset + data.size();
  if (end <= read_) return true;
  if (end - read_ > limit_) return false;
  if (offset < read_) {
    // With read_ at 10, nine bytes at offset 3 lose their first seven and land at index 0.
    data.remove_prefix(size_t(read_ - offset));
    offset = read_;
  }
  size_t at = size_t(offset - read_);
  if (window_.size() < at + data.size()) window_.resize(at + data.size(), '\0');
  std::memcpy(window_.data() + at, data.data(), data.size());
  // Holes in window_ are plain zeros, so only received_ tells Take where real bytes stop.
  received_.Add(offset, end);
  return true;
}

std::string CryptoReceiver::Take() {
  uint64_t upto = received_.ContiguousFrom(read_);
  size_t n = size_t(upto - read_);
  if (n == 0) return {};
  std::string out = window_.substr(0, n);
  window_.erase(0, n);
  read_ = upto;
  received_.RemoveBelow(read_);
  return out;
}

std::optional<CryptoSender::Chunk> CryptoSender::Next(size_t max) {
  uint64_t lo = 0, hi = 0;
  while (resend_.PopLowest(max, lo, hi)) {
    // Skip what the peer acknowledged since the loss.
    while (lo < hi && acked_.Contains(lo)) lo = acked_.ContiguousFrom(lo);
    if (lo >= hi) continue;
    uint64_t stop = std::min(hi, acked_.NextIn(lo));
    // Acknowledgements can arrive after OnLost queued the range: [0,4) with [1,2) acknowledged
    // yields [0,1) now and [2,4) next call.
    if (stop < hi) resend_.Add(stop, hi);
    return Chunk{lo, std::string_view(data_).substr(size_t(lo), size_t(stop - lo))};
  }
  if (sent_ >= data_.size() || max == 0) return std::nullopt;
  size_t n = std::min<size_t>(max, data_.size() - size_t(sent_));
  Chunk c{sent_, std::string_view(data_).substr(size_t(sent_), n)};
  sent_ += n;
  return c;
}

void CryptoSender::OnLost(uint64_t offset, uint64_t len) {
  // Keeps unsent bytes out of resend_, or Next would send them twice.
  uint64_t end = std::min<uint64_t>(offset + len, sent_);
  // Only the parts not yet acknowledged.
  uint64_t at = offset;
  while (at < end) {
    if (acked_.Contains(at)) {
      at = acked_.ContiguousFrom(at);
      continue;
    }
    uint64_t stop = std::min(end, acked_.NextIn(at));
    resend_.Add(at, stop);
    at = stop;
  }
}

}  // namespace quarl::quic::conn
