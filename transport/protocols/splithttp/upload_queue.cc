#include "transport/protocols/splithttp/upload_queue.h"

#include <algorithm>
#include <cstring>

#include "common/pipe/wait.h"

namespace quarl::splithttp {

namespace {

constexpr clock::TimePoint kNoDeadline{};

const Error& ErrQueueClosed() {
  static const Error e = errors::New("packet queue closed");
  return e;
}

}  // namespace

UploadQueue::~UploadQueue() {
  std::lock_guard lock(waits_.Mutex());
  closed_ = true;
  waits_.WakeAll();
}

size_t UploadQueue::Pending() const {
  std::lock_guard lock(waits_.Mutex());
  return pushed_.size();
}

boost::asio::awaitable<Error> UploadQueue::Push(Packet p) {
  while (true) {
    {
      std::lock_guard lock(waits_.Mutex());
      if (closed_) co_return ErrQueueClosed();
      if (nomore_) co_return errors::New("h.reader already exists");
      if (pushed_.size() < max_packets_) {
        if (p.reader) nomore_ = true;
        pushed_.push_back(std::move(p));
        waits_.WakeAll();
        co_return Error();
      }
    }
    auto room = [this] { return closed_ || pushed_.size() < max_packets_; };
    if (!co_await pipe::WaitUntil(waits_, room, kNoDeadline)) co_return pipe::ErrCanceled();
  }
}

boost::asio::awaitable<Result<Packet>> UploadQueue::Take() {
  while (true) {
    {
      std::lock_guard lock(waits_.Mutex());
      if (closed_) co_return Err(errors::Eof());
      if (!pushed_.empty()) {
        Packet p = std::move(pushed_.front());
        pushed_.pop_front();
        if (p.reader) reader_ = p.reader;
        waits_.WakeAll();
        co_return p;
      }
    }
    auto ready = [this] { return closed_ || !pushed_.empty(); };
    if (!co_await pipe::WaitUntil(waits_, ready, kNoDeadline)) {
      co_return Err(pipe::ErrCanceled());
    }
  }
}

void UploadQueue::HeapPush(Packet p) {
  heap_.push_back(std::move(p));
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

Packet UploadQueue::HeapPop() {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  Packet p = std::move(heap_.back());
  heap_.pop_back();
  return p;
}

boost::asio::awaitable<Result<size_t>> UploadQueue::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return 0;
  if (partial_offset_ < partial_.payload.size()) co_return CopyPartial(dst);
  while (true) {
    std::shared_ptr<ClosableReader> reader;
    {
      std::lock_guard lock(waits_.Mutex());
      reader = reader_;
      if (!reader && closed_) co_return Err(errors::Eof());
    }
    if (reader) co_return co_await reader->Read(dst);

    if (heap_.empty()) {
      auto p = co_await Take();
      if (!p) co_return Err(p.error());
      if (p->reader) continue;
      HeapPush(std::move(*p));
    }
    while (!heap_.empty()) {
      if (heap_.front().seq < next_seq_) {
        HeapPop();  // a repeated packet
        continue;
      }
      if (heap_.front().seq > next_seq_) {
        if (heap_.size() > max_packets_) co_return Err(errors::New("packet queue is too large"));
        auto p = co_await Take();
        if (!p) co_return Err(p.error());
        if (p->reader) break;
        HeapPush(std::move(*p));
        continue;
      }
      partial_ = HeapPop();
      partial_offset_ = 0;
      size_t n = CopyPartial(dst);
      // An empty POST moves the sequence on but gives the reader nothing: wait for more.
      if (n > 0) co_return n;
    }
  }
}

size_t UploadQueue::CopyPartial(std::span<std::byte> dst) {
  size_t n = std::min(dst.size(), partial_.payload.size() - partial_offset_);
  if (n > 0) std::memcpy(dst.data(), partial_.payload.data() + partial_offset_, n);
  partial_offset_ += n;
  if (partial_offset_ == partial_.payload.size()) {
    next_seq_ = partial_.seq + 1;
    partial_ = Packet{};
    partial_offset_ = 0;
  }
  return n;
}

Error UploadQueue::Close() {
  std::shared_ptr<ClosableReader> reader;
  {
    std::lock_guard lock(waits_.Mutex());
    if (!closed_) {
      closed_ = true;
      for (Packet& p : pushed_) {
        if (p.reader) reader_ = std::move(p.reader);
      }
      pushed_.clear();
      waits_.WakeAll();
    }
    reader = reader_;
  }
  return reader ? reader->Close() : Error();
}

}  // namespace quarl::splithttp
