#include "transport/protocols/kcp/receiving.h"

namespace quarl::kcp {

AckList::AckList(size_t limit) : limit_(limit == 0 ? 1 : limit) {
  numbers_.reserve(kAckListMax);
  timestamps_.reserve(kAckListMax);
  next_flush_.reserve(kAckListMax);
  flush_candidates_.reserve(kAckListMax);
}

void AckList::Add(uint32_t number, uint32_t timestamp) {
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (numbers_[i] != number) continue;
    timestamps_[i] = timestamp;
    next_flush_[i] = 0;
    dirty_ = true;
    return;
  }
  if (numbers_.size() >= limit_) {
    numbers_.erase(numbers_.begin());
    timestamps_.erase(timestamps_.begin());
    next_flush_.erase(next_flush_.begin());
  }
  numbers_.push_back(number);
  timestamps_.push_back(timestamp);
  next_flush_.push_back(0);
  dirty_ = true;
}

void AckList::Clear(uint32_t una) {
  size_t count = 0;
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (numbers_[i] < una) continue;
    if (i != count) {
      numbers_[count] = numbers_[i];
      timestamps_[count] = timestamps_[i];
      next_flush_[count] = next_flush_[i];
    }
    ++count;
  }
  if (count < numbers_.size()) {
    numbers_.resize(count);
    timestamps_.resize(count);
    next_flush_.resize(count);
    dirty_ = true;
  }
}

template <class Send>
void AckList::Flush(uint32_t current, uint32_t rto, Send&& send) {
  flush_candidates_.clear();
  AckSegment seg;
  seg.NumberList.reserve(kAckListMax);
  const uint32_t again = rto < 40 ? 20 : rto / 2;
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (next_flush_[i] > current) {
      if (flush_candidates_.size() < kAckListMax) flush_candidates_.push_back(numbers_[i]);
      continue;
    }
    seg.PutNumber(numbers_[i]);
    seg.PutTimestamp(timestamps_[i]);
    next_flush_[i] = current + again;
    if (seg.IsFull()) {
      send(seg);
      dirty_ = false;
      seg = AckSegment();
      seg.NumberList.reserve(kAckListMax);
    }
  }
  if (dirty_ || !seg.IsEmpty()) {
    for (uint32_t n : flush_candidates_) {
      if (seg.IsFull()) break;
      seg.PutNumber(n);
    }
    send(seg);
    dirty_ = false;
  }
}

ReceivingWorker::ReceivingWorker(WorkerHost& host)
    : host_(host), window_size_(GetReceivingInFlightSize(host.Config())), acklist_(window_size_) {
  window_.resize(window_size_);
}

ReceivingWorker::~ReceivingWorker() { Release(); }

void ReceivingWorker::ProcessSegment(DataSegment s) {
  std::lock_guard lock(mu_);
  const uint32_t offset = s.Number - next_number_;
  if (offset >= window_size_) return;  // already handed on, or too far ahead: not acknowledged
  acklist_.Clear(s.SendingNext);
  acklist_.Add(s.Number, s.Timestamp);
  auto& slot = window_[(head_ + offset) % window_size_];
  if (slot) return;  // a duplicate: its payload goes with it
  slot = std::move(s);
}

buf::MultiBuffer ReceivingWorker::ReadMultiBuffer() {
  std::lock_guard lock(mu_);
  if (!left_over_.IsEmpty()) return std::move(left_over_);
  left_over_.Release();
  buf::MultiBuffer mb;
  while (window_[head_]) {
    mb.PushBack(std::move(window_[head_]->payload));
    window_[head_].reset();
    head_ = (head_ + 1) % window_size_;
    ++next_number_;
  }
  return mb;
}

size_t ReceivingWorker::Read(std::span<std::byte> dst) {
  buf::MultiBuffer mb = ReadMultiBuffer();
  if (mb.IsEmpty()) return 0;
  auto [rest, n] = buf::SplitBytes(std::move(mb), dst);
  if (!rest.IsEmpty()) {
    std::lock_guard lock(mu_);
    left_over_ = std::move(rest);
  }
  return n;
}

bool ReceivingWorker::IsDataAvailable() const {
  std::lock_guard lock(mu_);
  return window_[head_].has_value();
}

uint32_t ReceivingWorker::NextNumber() const {
  std::lock_guard lock(mu_);
  return next_number_;
}

void ReceivingWorker::ProcessSendingNext(uint32_t number) {
  std::lock_guard lock(mu_);
  acklist_.Clear(number);
}

void ReceivingWorker::Write(AckSegment& s) {
  s.Conv = host_.Conversation();
  s.ReceivingNext = next_number_;
  s.ReceivingWindow = next_number_ + window_size_;
  s.Option = host_.IsClosing() ? SegmentOptionClose : 0;
  (void)host_.Output().Write(s);
}

void ReceivingWorker::Flush(uint32_t current) {
  std::lock_guard lock(mu_);
  acklist_.Flush(current, host_.RoundTrip().Timeout(), [this](AckSegment& s) { Write(s); });
}

bool ReceivingWorker::UpdateNecessary() const {
  std::lock_guard lock(mu_);
  return !acklist_.IsEmpty();
}

void ReceivingWorker::Release() {
  std::lock_guard lock(mu_);
  left_over_.Release();
  for (auto& slot : window_) slot.reset();
}

size_t ReceivingWorker::PendingAcks() const {
  std::lock_guard lock(mu_);
  return acklist_.Size();
}

}  // namespace quarl::kcp
