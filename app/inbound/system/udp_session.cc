#include "app/inbound/system/udp_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/inbound/system/system.h"
#include "common/log/counted.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/task/task.h"

namespace quarl::system {

namespace asio = boost::asio;

// Full cone

void FullConeSession::Close() {
  std::deque<udp::Packet> dropped;
  {
    std::lock_guard lock(waiters_.Mutex());
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    waiters_.WakeAll();
  }
  cancel_();
  // `dropped` releases the queued buffers here, outside the lock.
}

Error FullConeSession::TryDispatch(udp::Packet p) {
  std::lock_guard lock(waiters_.Mutex());
  if (closed_) return errors::New("session is closed");
  if (queue_.size() >= kQueue) {
    static log::CountedLine line(log::Level::kWarn, "request channel is full");
    line.Add();
    return errors::New("request channel is full");
  }
  queue_.push_back(std::move(p));
  waiters_.WakeOne();
  return {};
}

asio::awaitable<Result<udp::Packet>> FullConeSession::ReadPacket() {
  auto ready = [this] { return closed_ || !queue_.empty(); };
  for (;;) {
    {
      std::lock_guard lock(waiters_.Mutex());
      if (!queue_.empty()) {
        udp::Packet p = std::move(queue_.front());
        queue_.pop_front();
        co_return p;
      }
      if (closed_) co_return tl::unexpected(ErrClosed());
    }
    auto [ec] = co_await waiters_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(task::ErrCanceled());
  }
}

asio::awaitable<Error> FullConeSession::WritePacket(udp::Packet p) {
  p.target = src_;
  auto out = out_.lock();
  if (!out) co_return ErrClosed();
  co_return out->WriteResponse(std::move(p));
}

// Symmetric

void SymmetricSession::Close() {
  cancel_();
  pipe_.Close();
}

asio::awaitable<Error> SymmetricSession::Dispatch(udp::Packet p) {
  buf::MultiBuffer mb;
  mb.PushBack(std::move(p.payload));
  // The pipe discards what does not fit instead of waiting for room.
  co_return co_await pipe_.WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Result<buf::MultiBuffer>> SymmetricSession::ReadMultiBuffer() {
  co_return co_await pipe_.ReadMultiBuffer();
}

asio::awaitable<Error> SymmetricSession::WriteMultiBuffer(buf::MultiBuffer mb) {
  auto out = out_.lock();
  if (!out) co_return ErrClosed();
  while (!mb.IsEmpty()) {
    udp::Packet p;
    p.payload = mb.PopFront();
    p.source = dst_;
    p.target = src_;
    if (Error err = out->WriteResponse(std::move(p))) co_return err;
  }
  co_return Error();
}

// Manager

void SessionManager::Add(const net::Destination& src, std::shared_ptr<UdpSession> s) {
  std::unique_lock lock(mu_);
  sessions_[src] = std::move(s);
}

std::shared_ptr<UdpSession> SessionManager::Get(const net::Destination& src) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(src);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::CloseAndRemove(const net::Destination& src, const UdpSession* s) {
  std::shared_ptr<UdpSession> victim;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(src);
    if (it == sessions_.end() || (s && it->second.get() != s)) return;
    victim = std::move(it->second);
    sessions_.erase(it);
    victim->Close();
  }
}

void SessionManager::Close() {
  std::unordered_map<net::Destination, std::shared_ptr<UdpSession>> all;
  std::unique_lock lock(mu_);
  all.swap(sessions_);
  for (auto& [_, s] : all) s->Close();
}

size_t SessionManager::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace quarl::system
