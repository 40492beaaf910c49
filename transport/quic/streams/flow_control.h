#pragma once

// Flow-control windows of a stream or of the whole connection.
//
// `ReceiveWindow` is what we let the peer send: it checks what arrives against the limit we
// announced and, as the application reads, moves the limit on (MAX_STREAM_DATA / MAX_DATA) once
// half the window is used. When a whole window was read within two round trips the window was
// too small for the path, so it doubles, up to its configured maximum. `SendCredit` is the
// peer's limit on what we send, with the DATA_BLOCKED / STREAM_DATA_BLOCKED report due once per
// limit reached.

#include <cstdint>
#include <optional>

#include "common/errors/errors.h"

namespace quarl::quic::streams {

// Monotonic nanoseconds, as the connection's clock gives them.
using Time = int64_t;
using Duration = int64_t;

class ReceiveWindow {
 public:
  ReceiveWindow(uint64_t initial, uint64_t max)
      : window_(initial), max_window_(std::max(initial, max)), limit_(initial) {}

  // The peer's highest offset (or, for the connection, its total) rose to `highest`.
  // ErrFlowControl when that passes the limit announced.
  Error OnReceived(uint64_t highest);
  // The application consumed `n` more bytes. Returns the new limit to announce when one is due.
  std::optional<uint64_t> OnConsumed(uint64_t n, Time now, Duration smoothed_rtt);
  // The peer says it is blocked at our limit: the new limit to announce at once when anything
  // was consumed since the last one, however little of the window that is. Bytes waiting unread
  // on streams nobody reads yet count as received, so the half-window rule alone may never fire
  // while another stream is read to its end.
  std::optional<uint64_t> OnPeerBlocked(uint64_t at);
  // Raises the window to at least `w` (bounded by the maximum), so a connection window keeps
  // pace with its streams' windows.
  void EnsureWindow(uint64_t w) { window_ = std::max(window_, std::min(w, max_window_)); }

  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  uint64_t Received() const { return received_; }
  uint64_t Consumed() const { return consumed_; }

 private:
  uint64_t window_;
  uint64_t max_window_;
  uint64_t limit_;
  uint64_t received_ = 0;
  uint64_t consumed_ = 0;
  Time epoch_start_ = 0;
  uint64_t epoch_offset_ = 0;
};

class SendCredit {
 public:
  explicit SendCredit(uint64_t limit) : limit_(limit) {}
  uint64_t Available() const { return limit_ - used_; }
  void Consume(uint64_t n) { used_ += n; }
  // A MAX_DATA / MAX_STREAM_DATA from the peer; a lower value is ignored (frames reorder).
  bool Raise(uint64_t limit);
  // The limit to report blocked at, once per limit, when no credit is left.
  std::optional<uint64_t> TakeBlocked();
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  std::optional<uint64_t> reported_;
};

}  // namespace quarl::quic::streams
