#pragma once

// The sending half of the reliability engine: numbers the blocks of the outgoing stream, sends
// and resends them within the window, removes them as they are acknowledged, and samples the
// round trip. One lock guards the worker and its window; segments are sent while it is held (the
// connection's output takes its own lock after it), and the round-trip estimate's lock is taken
// inside it, never the other way round.

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "common/buf/buffer.h"
#include "transport/protocols/kcp/host.h"

namespace quarl::kcp {

class SendingWorker {
 public:
  explicit SendingWorker(WorkerHost& host);
  ~SendingWorker();

  // Queues one block of at most the segment size; false (the block stays with the caller) when
  // the worker is closed or more than the window's worth of segments already wait.
  bool Push(buf::Buffer& block);
  // Sends what is due.
  void Flush(uint32_t current);
  void ProcessSegment(uint32_t current, const AckSegment& ack, uint32_t rto);
  void ProcessReceivingNext(uint32_t next_number);
  bool IsEmpty() const;
  bool UpdateNecessary() const { return !IsEmpty(); }
  uint32_t FirstUnacknowledged() const;
  // Drops what waits.
  void CloseWrite();
  // Drops what waits and ignores everything from now on.
  void Release();

  // For tests.
  size_t Waiting() const;
  uint32_t ControlWindow() const;
  uint32_t RemoteNextNumber() const;
  uint32_t TotalInFlightSize() const;
  // The time-outs of the waiting segments, oldest first.
  std::vector<std::pair<uint32_t, uint32_t>> Timeouts() const;  // (number, timeout)
  // The loss callback of a flush: adapts the congestion window to the loss rate (percent).
  void OnPacketLoss(uint32_t rate);

 private:
  void ProcessReceivingNextLocked(uint32_t next_number);
  void FindFirstUnacknowledged();
  bool RemoveLocked(uint32_t number);
  void FlushWindow(uint32_t current, uint32_t rto, uint32_t max_in_flight);
  void HandleFastAck(uint32_t number, uint32_t rto);
  void OnPacketLossLocked(uint32_t rate);
  void Write(DataSegment& s);

  WorkerHost& host_;
  mutable std::mutex mu_;
  std::list<DataSegment> cache_;
  uint32_t total_in_flight_size_ = 0;
  uint32_t first_unacknowledged_ = 0;
  uint32_t next_number_ = 0;
  uint32_t remote_next_number_ = 32;
  uint32_t control_window_;
  uint32_t window_size_;
  uint32_t in_flight_size_;
  bool first_unacknowledged_updated_ = false;
  bool closed_ = false;
};

}  // namespace quarl::kcp
