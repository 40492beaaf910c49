#pragma once

// The receiving half of the reliability engine: gathers data segments that arrive out of order,
// hands them on in order, and schedules their acknowledgements. One lock guards the worker, its
// window, its ack list and the bytes a byte reader left over.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "transport/protocols/kcp/host.h"

namespace quarl::kcp {

// The acknowledgements not yet confirmed by the peer, in arrival order, one per number and at most
// `limit` (the receive window): a peer repeating a segment or never confirming costs no more.
class AckList {
 public:
  explicit AckList(size_t limit);
  // A number already listed takes the newer timestamp and is due again at the next flush; past the
  // limit the oldest entry goes.
  void Add(uint32_t number, uint32_t timestamp);
  // Removes the entries numbered below `una`.
  void Clear(uint32_t una);
  // Sends what is due through `send`, in ack segments of at most 128 numbers.
  template <class Send>
  void Flush(uint32_t current, uint32_t rto, Send&& send);
  bool IsEmpty() const { return numbers_.empty(); }
  size_t Size() const { return numbers_.size(); }

 private:
  std::vector<uint32_t> numbers_;
  std::vector<uint32_t> timestamps_;
  std::vector<uint32_t> next_flush_;
  std::vector<uint32_t> flush_candidates_;
  bool dirty_ = false;
  const size_t limit_;
};

class ReceivingWorker {
 public:
  explicit ReceivingWorker(WorkerHost& host);
  ~ReceivingWorker();

  void ProcessSegment(DataSegment s);
  // The in-order bytes there now (possibly none).
  buf::MultiBuffer ReadMultiBuffer();
  // The same copied into `dst`; what does not fit is kept for the next read.
  size_t Read(std::span<std::byte> dst);
  bool IsDataAvailable() const;
  uint32_t NextNumber() const;
  void ProcessSendingNext(uint32_t number);
  void Flush(uint32_t current);
  bool UpdateNecessary() const;
  void CloseRead() {}
  void Release();

  // For tests.
  size_t PendingAcks() const;

 private:
  void Write(AckSegment& s);

  WorkerHost& host_;
  mutable std::mutex mu_;
  buf::MultiBuffer left_over_;  // bytes a byte reader could not take
  // The segments received ahead, in a ring: slot (head_ + n - next_number_) holds number n.
  std::vector<std::optional<DataSegment>> window_;
  size_t head_ = 0;
  uint32_t next_number_ = 0;
  const uint32_t window_size_;
  AckList acklist_;
};

}  // namespace quarl::kcp
