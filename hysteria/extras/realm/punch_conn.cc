#include "hysteria/extras/realm/punch_conn.h"

#include <mutex>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {

namespace asio = boost::asio;
using quic::endpoint::PeerAddress;

Result<std::shared_ptr<PunchPacketConn>> PunchPacketConn::New(
    std::shared_ptr<quic::endpoint::PacketConn> conn, size_t queue_size) {
  if (!conn) return Err(KindError(PunchAttemptError, "conn is nil"));
  return std::shared_ptr<PunchPacketConn>(new PunchPacketConn(std::move(conn), queue_size));
}

PunchPacketConn::PunchPacketConn(std::shared_ptr<quic::endpoint::PacketConn> conn,
                                 size_t queue_size)
    : conn_(std::move(conn)),
      punch_events_(queue_size ? queue_size : kDefaultEventQueueSize),
      stun_events_(queue_size ? queue_size : kDefaultEventQueueSize) {}

bool PunchPacketConn::Divert(std::span<const uint8_t> d, const PeerAddress& from) {
  if (LooksLikeStun(d)) {
    if (auto r = ParseBindingReply(d)) {
      stun_events_.Push(StunPacketEvent{std::move(r->message), r->addr});
      return true;
    }
  }
  if (from.port() == 0 || d.size() < kPunchHeaderLen || d.size() > kPunchMaxLen) return false;
  std::shared_lock lock(mu_);
  for (const auto& [id, key] : attempts_) {
    if (auto p = DecodePunchPacket(d, key)) {
      punch_events_.Push(PunchPacketEvent{id, Unmapped(from), *p});
      return true;
    }
  }
  return false;
}

asio::awaitable<Result<size_t>> PunchPacketConn::ReadFrom(quic::wire::MutableBytes buf,
                                                          PeerAddress& from) {
  for (;;) {
    auto n = co_await conn_->ReadFrom(buf, from);
    if (!n) co_return n;
    if (!Divert(buf.first(*n), from)) co_return n;
    diverted_.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<Error> PunchPacketConn::WriteTo(quic::wire::Bytes data, const PeerAddress& to) {
  co_return co_await conn_->WriteTo(data, to);
}

void PunchPacketConn::Close() { conn_->Close(); }

PeerAddress PunchPacketConn::LocalAddress() const { return conn_->LocalAddress(); }

Error PunchPacketConn::AddPunchAttempt(const std::string& id, std::string_view nonce,
                                       std::string_view obfs) {
  if (id.empty()) return KindError(PunchAttemptError, "id is required");
  auto key = ParsePunchMetadata(nonce, obfs);
  if (!key) return key.error();
  std::unique_lock lock(mu_);
  attempts_[id] = *key;
  return {};
}

void PunchPacketConn::RemovePunchAttempt(const std::string& id) {
  std::unique_lock lock(mu_);
  attempts_.erase(id);
}

}  // namespace quarl::realm
