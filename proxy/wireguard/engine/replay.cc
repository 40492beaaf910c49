#include "proxy/wireguard/engine/replay.h"

namespace quarl::wireguard::engine {

bool ReplayWindow::Check(uint64_t c) const {
  if (c >= kRejectAfterMessages) return false;
  if (!any_ || c > greatest_) return true;
  if (greatest_ - c >= kSize) return false;
  return (bits_[(c >> 6) % kBlocks] >> (c & 63) & 1) == 0;
}

bool ReplayWindow::Mark(uint64_t c) {
  if (!Check(c)) return false;
  if (!any_ || c > greatest_) {
    // Blocks between the old greatest one and the new one now stand for newer counters.
    uint64_t from = any_ ? (greatest_ >> 6) + 1 : 0;
    uint64_t to = c >> 6;
    if (!any_ || to - from + 1 >= kBlocks) {
      bits_.fill(0);
    } else {
      for (uint64_t b = from; b <= to; ++b) bits_[b % kBlocks] = 0;
    }
    greatest_ = c;
    any_ = true;
  }
  bits_[(c >> 6) % kBlocks] |= uint64_t{1} << (c & 63);
  return true;
}

}  // namespace quarl::wireguard::engine
