#include "transport/quic/streams/flow_control.h"

#include <algorithm>

#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {

Error ReceiveWindow::OnReceived(uint64_t highest) {
  if (highest > limit_) return ErrFlowControl();
  received_ = std::max(received_, highest);
  return {};
}

std::optional<uint64_t> ReceiveWindow::OnConsumed(uint64_t n, Time now, Duration smoothed_rtt) {
  consumed_ += n;
  if (epoch_start_ == 0) {
    epoch_start_ = now;
    epoch_offset_ = consumed_ - n;
  }
  // Announce only once half the window is used, so updates stay rare.
  if (limit_ - consumed_ > window_ / 2) return std::nullopt;
  // A whole window read within two round trips: the window holds the sender back.
  if (smoothed_rtt > 0 && consumed_ - epoch_offset_ >= window_ / 2 &&
      now - epoch_start_ < 2 * smoothed_rtt) {
    window_ = std::min(window_ * 2, max_window_);
  }
  epoch_start_ = now;
  epoch_offset_ = consumed_;
  limit_ = consumed_ + window_;
  return limit_;
}

std::optional<uint64_t> ReceiveWindow::OnPeerBlocked(uint64_t at) {
  // A report of an older limit is answered by the MAX_DATA already sent.
  if (at < limit_ || consumed_ + window_ <= limit_) return std::nullopt;
  limit_ = consumed_ + window_;
  return limit_;
}

bool SendCredit::Raise(uint64_t limit) {
  if (limit <= limit_) return false;
  limit_ = limit;
  return true;
}

std::optional<uint64_t> SendCredit::TakeBlocked() {
  if (Available() > 0 || reported_ == limit_) return std::nullopt;
  reported_ = limit_;
  return limit_;
}

}  // namespace quarl::quic::streams
