#include "common/udp/link.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/buf/io.h"
#include "common/pipe/pipe.h"
#include "common/pipe/wait.h"

namespace quarl::udp {

namespace asio = boost::asio;

const Error& ErrClosed() {
  static const Error e = errors::New("closed");
  return e;
}

PacketPipe::PacketPipe(int32_t capacity) : capacity_(static_cast<size_t>(std::max(capacity, 1))) {}

void PacketPipe::PushLocked(Packet p) {
  if (count_ == ring_.size()) {
    // Grow (in order) up to the capacity.
    std::vector<Packet> bigger;
    bigger.reserve(std::min(capacity_, std::max<size_t>(4, ring_.size() * 2)));
    for (size_t i = 0; i < count_; ++i)
      bigger.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    bigger.resize(bigger.capacity());
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(p);
  ++count_;
}

Packet PacketPipe::PopLocked() {
  Packet p = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  if (--count_ == 0) head_ = 0;
  return p;
}

asio::awaitable<Result<Packet>> PacketPipe::ReadPacket() {
  for (;;) {
    clock::TimePoint deadline;
    {
      std::lock_guard lock(queue_.Mutex());
      if (count_ > 0) {
        Result<Packet> p = PopLocked();
        queue_.WakeAll();  // writers waiting for room
        co_return p;
      }
      if (closed_) co_return Err(ErrClosed());
      deadline = read_deadline_;
    }
    if (deadline != clock::TimePoint{} && clock::Now() >= deadline)
      co_return Err(buf::ErrTimeout());
    auto readable = [this, deadline] {
      return count_ > 0 || closed_ || read_deadline_ != deadline;
    };
    bool ok = co_await pipe::WaitUntil(queue_, readable, deadline);
    if (!ok) co_return Err(pipe::ErrCanceled());
  }
}

asio::awaitable<Error> PacketPipe::WritePacket(Packet p) {
  for (;;) {
    clock::TimePoint deadline;
    {
      std::lock_guard lock(queue_.Mutex());
      if (closed_) {
        p.payload.Release();
        co_return pipe::ErrClosedPipe();
      }
      if (count_ < capacity_) {
        PushLocked(std::move(p));
        queue_.WakeAll();  // the reader
        co_return Error();
      }
      deadline = write_deadline_;
    }
    if (deadline != clock::TimePoint{} && clock::Now() >= deadline) co_return buf::ErrTimeout();
    auto writable = [this, deadline] {
      return count_ < capacity_ || closed_ || write_deadline_ != deadline;
    };
    bool ok = co_await pipe::WaitUntil(queue_, writable, deadline);
    if (!ok) co_return pipe::ErrCanceled();
  }
}

void PacketPipe::Close() {
  std::lock_guard lock(queue_.Mutex());
  closed_ = true;
  queue_.WakeAll();
}

void PacketPipe::SetReadDeadline(clock::TimePoint t) {
  std::lock_guard lock(queue_.Mutex());
  read_deadline_ = t;
  queue_.WakeAll();
}

void PacketPipe::SetWriteDeadline(clock::TimePoint t) {
  std::lock_guard lock(queue_.Mutex());
  write_deadline_ = t;
  queue_.WakeAll();
}

size_t PacketPipe::Len() const {
  std::lock_guard lock(queue_.Mutex());
  return count_;
}

asio::awaitable<Result<Packet>> PacketLink::ReadPacket() { return in_->ReadPacket(); }

asio::awaitable<Error> PacketLink::WritePacket(Packet p) { return out_->WritePacket(std::move(p)); }

Error PacketLink::SetReadDeadline(clock::TimePoint t) {
  in_->SetReadDeadline(t);
  return Error();
}

Error PacketLink::SetWriteDeadline(clock::TimePoint t) {
  out_->SetWriteDeadline(t);
  return Error();
}

Error PacketLink::Close() {
  in_->Close();
  out_->Close();
  return Error();
}

namespace {
struct PacketLinkPair {
  explicit PacketLinkPair(int32_t capacity)
      : a_to_b(capacity), b_to_a(capacity), a(&b_to_a, &a_to_b), b(&a_to_b, &b_to_a) {}
  PacketPipe a_to_b;
  PacketPipe b_to_a;
  PacketLink a;
  PacketLink b;
};
}  // namespace

std::pair<std::shared_ptr<PacketLink>, std::shared_ptr<PacketLink>> NewLink(int32_t capacity) {
  auto pair = std::make_shared<PacketLinkPair>(capacity);
  // An end dropped without Close is closed then, so the other end never waits for it forever.
  auto end = [&pair](PacketLink* l) {
    return std::shared_ptr<PacketLink>(l, [pair](PacketLink* dropped) { dropped->Close(); });
  };
  return {end(&pair->a), end(&pair->b)};
}

asio::awaitable<Result<std::pair<size_t, net::Destination>>> LinkToNetPacketConn::ReadFrom(
    std::span<std::byte> dst) {
  QUARL_CO_ASSIGN_OR_RETURN(Packet p, co_await packet_link->ReadPacket());
  size_t n = std::min(dst.size(), static_cast<size_t>(p.payload.Len()));
  if (n) std::memcpy(dst.data(), p.payload.Bytes().data(), n);
  co_return std::pair{n, std::move(p.source)};
}

asio::awaitable<Result<size_t>> LinkToNetPacketConn::WriteTo(std::span<const std::byte> src,
                                                             net::Destination addr) {
  // No datagram is larger than this; refusing more keeps a caller's mistake from becoming a huge
  // allocation.
  constexpr size_t kMaxDatagram = 65535;
  if (src.size() > kMaxDatagram) {
    co_return Err(errors::New(fmt::format("datagram too large: {} bytes", src.size())));
  }
  Packet p{buf::Buffer::NewForMinWritable(static_cast<int32_t>(src.size())), local_destination,
           std::move(addr)};
  p.payload.Write(src);
  if (Error err = co_await packet_link->WritePacket(std::move(p))) co_return Err(err);
  co_return src.size();
}

}  // namespace quarl::udp
