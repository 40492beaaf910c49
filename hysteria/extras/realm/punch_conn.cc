#include "hysteria/extras/realm/punch_conn.h"

#include <cstring>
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

asio::awaitable<Result<size_t>> PunchPacketConn::ReadBatch(
    std::span<const quic::wire::MutableBytes> bufs, std::span<size_t> lens,
    std::span<PeerAddress> from) {
  for (;;) {
    auto n = co_await conn_->ReadBatch(bufs, lens, from);
    if (!n) co_return n;
    // The datagrams QUIC gets move down over those diverted, keeping their order. Diverted ones
    // are rare (a STUN reply, a punch packet), so the copy is too.
    size_t kept = 0;
    for (size_t i = 0; i < *n; ++i) {
      if (Divert(bufs[i].first(lens[i]), from[i])) {
        diverted_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (kept != i) {
        // Unequal buffers (no caller has them) would drop it: a loss QUIC recovers from.
        if (bufs[kept].size() < lens[i]) continue;
        std::memcpy(bufs[kept].data(), bufs[i].data(), lens[i]);
        lens[kept] = lens[i];
        from[kept] = from[i];
      }
      ++kept;
    }
    if (kept) co_return kept;
  }
}

asio::awaitable<Error> PunchPacketConn::WriteTo(quic::wire::Bytes data, const PeerAddress& to) {
  co_return co_await conn_->WriteTo(data, to);
}

asio::awaitable<Error> PunchPacketConn::WriteBatch(std::span<const quic::wire::Bytes> datagrams,
                                                   const PeerAddress& to) {
  co_return co_await conn_->WriteBatch(datagrams, to);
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
