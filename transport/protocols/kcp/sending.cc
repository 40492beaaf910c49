#include "transport/protocols/kcp/sending.h"

namespace quarl::kcp {

SendingWorker::SendingWorker(WorkerHost& host)
    : host_(host),
      control_window_(GetSendingInFlightSize(host.Config())),
      window_size_(GetSendingBufferSize(host.Config())),
      in_flight_size_(GetSendingInFlightSize(host.Config())) {}

SendingWorker::~SendingWorker() { Release(); }

bool SendingWorker::Push(buf::Buffer& block) {
  std::lock_guard lock(mu_);
  if (closed_ || cache_.size() > window_size_) return false;
  DataSegment& s = cache_.emplace_back();
  s.Number = next_number_++;
  s.payload = std::move(block);
  return true;
}

void SendingWorker::Write(DataSegment& s) {
  s.Conv = host_.Conversation();
  s.SendingNext = first_unacknowledged_;
  s.Option = host_.IsClosing() ? SegmentOptionClose : 0;
  (void)host_.Output().Write(s);
}

void SendingWorker::FlushWindow(uint32_t current, uint32_t rto, uint32_t max_in_flight) {
  uint32_t in_flight = 0;
  uint32_t lost = 0;
  for (DataSegment& s : cache_) {
    if (current - s.timeout >= 0x7FFFFFFF) continue;  // not due yet
    if (s.transmit == 0) {
      ++total_in_flight_size_;
    } else {
      ++lost;
    }
    s.timeout = current + rto;
    s.Timestamp = current;
    ++s.transmit;
    Write(s);
    ++in_flight;
    if (in_flight >= max_in_flight) break;
  }
  if (in_flight > 0 && total_in_flight_size_ != 0) {
    OnPacketLossLocked(lost * 100 / total_in_flight_size_);
  }
}

void SendingWorker::Flush(uint32_t current) {
  bool ping = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    uint32_t cwnd = remote_next_number_ - first_unacknowledged_;
    if (in_flight_size_ < cwnd) cwnd = in_flight_size_;
    if (host_.Config().congestion() && control_window_ < cwnd) cwnd = control_window_;
    cwnd *= 20;
    if (!cache_.empty()) {
      FlushWindow(current, host_.RoundTrip().Timeout(), cwnd);
      first_unacknowledged_updated_ = false;
    }
    ping = first_unacknowledged_updated_;
    first_unacknowledged_updated_ = false;
  }
  if (ping) host_.Ping(current, CommandPing);
}

void SendingWorker::FindFirstUnacknowledged() {
  const uint32_t first = cache_.empty() ? next_number_ : cache_.front().Number;
  if (first != first_unacknowledged_) {
    first_unacknowledged_ = first;
    first_unacknowledged_updated_ = true;
  }
}

void SendingWorker::ProcessReceivingNextLocked(uint32_t next_number) {
  while (!cache_.empty() && cache_.front().Number < next_number) {
    cache_.front().Release();
    cache_.pop_front();
  }
  FindFirstUnacknowledged();
}

void SendingWorker::ProcessReceivingNext(uint32_t next_number) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ProcessReceivingNextLocked(next_number);
}

bool SendingWorker::RemoveLocked(uint32_t number) {
  if (number - first_unacknowledged_ > 0x7FFFFFFF) return false;  // before the window
  if (number - next_number_ < 0x7FFFFFFF) return false;           // not sent yet
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->Number > number) return false;
    if (it->Number == number) {
      if (total_in_flight_size_ > 0) --total_in_flight_size_;
      it->Release();
      cache_.erase(it);
      FindFirstUnacknowledged();
      return true;
    }
  }
  return false;
}

void SendingWorker::HandleFastAck(uint32_t number, uint32_t rto) {
  for (DataSegment& s : cache_) {
    if (number - s.Number >= 0x80000000u || number == s.Number) break;
    if (s.transmit > 0 && s.timeout > rto / 3) s.timeout -= rto / 3;
  }
}

void SendingWorker::ProcessSegment(uint32_t current, const AckSegment& ack, uint32_t rto) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (remote_next_number_ < ack.ReceivingWindow) remote_next_number_ = ack.ReceivingWindow;
  ProcessReceivingNextLocked(ack.ReceivingNext);
  if (ack.NumberList.empty()) return;
  uint32_t max_ack = 0;
  bool max_ack_removed = false;
  for (uint32_t number : ack.NumberList) {
    const bool removed = RemoveLocked(number);
    if (max_ack < number) {
      max_ack = number;
      max_ack_removed = removed;
    }
  }
  if (max_ack_removed) {
    HandleFastAck(max_ack, rto);
    if (current - ack.Timestamp < 10000) host_.RoundTrip().Update(current - ack.Timestamp, current);
  }
}

void SendingWorker::OnPacketLoss(uint32_t rate) {
  std::lock_guard lock(mu_);
  OnPacketLossLocked(rate);
}

void SendingWorker::OnPacketLossLocked(uint32_t rate) {
  if (!host_.Config().congestion() || host_.RoundTrip().Timeout() == 0) return;
  if (rate >= 15) {
    control_window_ = 3 * control_window_ / 4;
  } else if (rate <= 5) {
    control_window_ += control_window_ / 4;
  }
  if (control_window_ < 16) control_window_ = 16;
  if (control_window_ > 2 * in_flight_size_) control_window_ = 2 * in_flight_size_;
}

bool SendingWorker::IsEmpty() const {
  std::lock_guard lock(mu_);
  return cache_.empty();
}

uint32_t SendingWorker::FirstUnacknowledged() const {
  std::lock_guard lock(mu_);
  return first_unacknowledged_;
}

void SendingWorker::CloseWrite() {
  std::lock_guard lock(mu_);
  while (!cache_.empty() && cache_.front().Number < 0xFFFFFFFFu) {
    cache_.front().Release();
    cache_.pop_front();
  }
}

void SendingWorker::Release() {
  std::lock_guard lock(mu_);
  for (DataSegment& s : cache_) s.Release();
  cache_.clear();
  closed_ = true;
}

size_t SendingWorker::Waiting() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}
uint32_t SendingWorker::ControlWindow() const {
  std::lock_guard lock(mu_);
  return control_window_;
}
uint32_t SendingWorker::RemoteNextNumber() const {
  std::lock_guard lock(mu_);
  return remote_next_number_;
}
uint32_t SendingWorker::TotalInFlightSize() const {
  std::lock_guard lock(mu_);
  return total_in_flight_size_;
}
std::vector<std::pair<uint32_t, uint32_t>> SendingWorker::Timeouts() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const DataSegment& s : cache_) out.emplace_back(s.Number, s.timeout);
  return out;
}

}  // namespace quarl::kcp
