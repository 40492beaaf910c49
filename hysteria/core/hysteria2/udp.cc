/*
 * Carries many UDP sessions over one connection's datagrams, told apart by a session id. Incoming
 * datagrams pass from ReceiveLoop through Feed and Push into a session's queue, and Receive takes
 * them out and reassembles fragments. Outgoing messages are tried whole and split only when the
 * QUIC layer reports them too large. The manager's mutex guards the session map and every
 * session's queue and closed flag, and is never held across a co_await.
 */
#include "hysteria/core/hysteria2/udp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/rand/rand.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;
using hyprotocol::UDPMessage;

namespace {
// The largest header beside a payload: the fixed fields and the longest address.
constexpr size_t kMaxHeader = hyprotocol::kUDPFixedHeader + 2 + hyprotocol::kMaxAddressLength;
}  // namespace

Error NewDatagramTooLarge(size_t max_size) {
  return errors::NewTyped(DatagramTooLarge{max_size},
                          fmt::format("datagram too large (at most {} bytes)", max_size));
}

UDPConn::UDPConn(std::weak_ptr<UDPSessionManager> manager, uint32_t id)
    : manager_(std::move(manager)), id_(id), send_buf_(kMaxUDPPayload + kMaxHeader) {}

void UDPConn::Push(UDPMessage m) {
  // The limit of 1024 counts datagrams, so fragments count singly, and it is the newest that is
  // lost.
  if (closed_ || queue_.size() >= kUDPQueueSize) return;  // a full queue drops
  queue_.push_back(std::move(m));
  arrived_.Signal();
}

void UDPConn::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  arrived_.Signal();
}

asio::awaitable<Result<UDPReceived>> UDPConn::Receive() {
  for (;;) {
    std::optional<UDPMessage> m;
    bool closed = false;
    if (auto mgr = manager_.lock()) {
      std::lock_guard lock(mgr->mu_);
      // The queue is looked at before the closed flag, so messages that arrived before a close are
      // still delivered while the manager lives.
      if (!queue_.empty()) {
        m = std::move(queue_.front());
        queue_.pop_front();
      } else {
        closed = closed_;
      }
    } else {
      closed = true;
    }
    if (closed) co_return Err(errors::Eof());
    if (!m) {
      // Neither the lock nor the strong manager pointer is held here, so an idle Receive does not
      // keep the manager alive. After waking, the loop checks the queue again.
      Error err = co_await arrived_.Wait();
      if (err) co_return Err(err);
      continue;
    }
    auto whole = defrag_.Feed(std::move(*m));
    if (!whole) continue;
    co_return UDPReceived{std::vector<uint8_t>(whole->data.begin(), whole->data.end()),
                          std::move(whole->addr)};
  }
}

Error UDPConn::Send(std::span<const uint8_t> payload, std::string addr) {
  auto mgr = manager_.lock();
  if (!mgr) return NewClosedError();
  UDPMessage m;
  m.session_id = id_;
  m.addr = std::move(addr);
  m.data = payload;
  return mgr->Send(*this, m);
}

Error UDPConn::Close() {
  if (auto mgr = manager_.lock()) mgr->CloseSession(*this);
  return Error();
}

std::shared_ptr<UDPSessionManager> UDPSessionManager::Start(const asio::any_io_executor& ex,
                                                            std::shared_ptr<DatagramIO> io) {
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<UDPSessionManager> m(new UDPSessionManager(std::move(io)));
  asio::co_spawn(ex, ReceiveLoop(m), asio::detached);
  return m;
}

Result<std::shared_ptr<UDPConn>> UDPSessionManager::NewUDP() {
  std::lock_guard lock(mu_);
  if (closed_) return Err(NewClosedError());
  auto conn = std::make_shared<UDPConn>(weak_from_this(), next_id_++);
  // The map owns the session too: one that its user merely drops stays registered until Close or
  // the end of the connection.
  sessions_[conn->ID()] = conn;
  return conn;
}

size_t UDPSessionManager::Count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<void> UDPSessionManager::ReceiveLoop(std::shared_ptr<UDPSessionManager> self) {
  for (;;) {
    auto d = co_await self->io_->ReceiveDatagram();
    if (!d) break;
    auto m = hyprotocol::ParseUDPMessage(*d);
    if (!m) continue;  // not ours to answer
    // The message's payload refers into the datagram: keep them together.
    m->owned = std::move(*d);
    self->Feed(std::move(*m));
  }
  // Declared outside the locked block, so the sessions are released after the mutex is. Setting
  // closed_ in the same block as the swap keeps NewUDP from adding a session that nobody would
  // close.
  std::map<uint32_t, std::shared_ptr<UDPConn>> ended;
  {
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
    ended.swap(self->sessions_);
    for (auto& [id, conn] : ended) conn->CloseLocked();
  }
}

void UDPSessionManager::Feed(UDPMessage m) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(m.session_id);
  if (it == sessions_.end()) return;
  it->second->Push(std::move(m));
}

Error UDPSessionManager::Send(UDPConn& conn, const UDPMessage& m) {
  std::span<uint8_t> buf(conn.send_buf_);
  ptrdiff_t n = m.data.size() > kMaxUDPPayload ? -1 : m.Serialize(buf);
  if (n < 0) {
    return errors::New(fmt::format("UDP payload of {} bytes is too large", m.data.size()));
  }
  Error err = io_->SendDatagram(buf.first(size_t(n)));
  auto* too_large = errors::As<DatagramTooLarge>(err);
  if (!too_large) return err;
  UDPMessage whole;
  whole.session_id = m.session_id;
  whole.packet_id = uint16_t(1 + rand::Intn(65535));
  whole.addr = m.addr;
  whole.data = m.data;
  // The fragments refer to the caller's payload and not to buf, so buf can be overwritten for each
  // one.
  auto frags = hyprotocol::FragUDPMessage(whole, too_large->max_size);
  if (frags.empty()) return err;
  for (const auto& f : frags) {
    n = f.Serialize(buf);
    if (n < 0) return errors::New("UDP fragment does not fit the send buffer");
    // Fragments already queued are not taken back when a later one fails.
    if (Error e = io_->SendDatagram(buf.first(size_t(n)))) return e;
  }
  return Error();
}

void UDPSessionManager::CloseSession(UDPConn& conn) {
  std::lock_guard lock(mu_);
  if (conn.closed_) return;
  conn.CloseLocked();
  sessions_.erase(conn.ID());
}

}  // namespace quarl::hysteria2
