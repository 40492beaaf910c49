#include "transport/quic/endpoint/endpoint.h"

#include <openssl/rand.h>

#include "transport/quic/endpoint/retry_token.h"
#include "transport/quic/protection/protection.h"

namespace quarl::quic::endpoint {

namespace {

std::string Key(wire::Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

wire::Bytes BytesOf(const std::string& s) {
  return wire::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The version a Version Negotiation offers besides ours: a reserved one (0x?a?a?a?a) so
// clients keep ignoring versions they do not know.
constexpr uint32_t kGreaseVersion = 0x4a5a6a7a;

}  // namespace

Endpoint::Endpoint(ServerSettings settings) : s_(std::move(settings)) {
  if (!s_.options.random) {
    s_.options.random = [](std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); };
  }
  if (s_.token_key == std::array<uint8_t, 32>{}) s_.options.random(s_.token_key);
}

std::array<uint8_t, 16> Endpoint::ResetToken(wire::Bytes cid) const {
  std::array<uint8_t, 16> t{};
  (void)protection::StatelessResetToken(s_.reset_key, cid, t);
  return t;
}

std::string Endpoint::AddressKey(const PeerAddress& a) const {
  auto bytes =
      a.address().is_v4()
          ? std::string(reinterpret_cast<const char*>(a.address().to_v4().to_bytes().data()), 4)
          : std::string(reinterpret_cast<const char*>(a.address().to_v6().to_bytes().data()), 16);
  return bytes;
}

size_t Endpoint::Handshaking(const PeerAddress& from) const {
  auto it = handshakes_.find(AddressKey(from));
  return it == handshakes_.end() ? 0 : it->second;
}

Endpoint::Outcome Endpoint::Route(const PeerAddress& from, wire::Bytes datagram,
                                  wire::MutableBytes reply) {
  Outcome out;
  if (datagram.empty()) return out;
  bool long_header = (datagram[0] & wire::kLongHeaderBit) != 0;
  uint32_t version = 0;
  if (long_header) {
    if (!wire::PeekLongHeaderVersion(datagram, version)) return out;
    if (version == 0) return out;  // Version Negotiation is not for servers
    if (version != wire::kVersion1) {
      // Only for a datagram as large as a real Initial, so we never amplify (RFC 9000 6.1).
      if (datagram.size() < 1200 || datagram.size() < 7) return out;
      size_t dlen = datagram[5];
      if (datagram.size() < 6 + dlen + 1) return out;
      size_t slen = datagram[6 + dlen];
      if (datagram.size() < 7 + dlen + slen) return out;
      wire::Bytes dcid = datagram.subspan(6, dlen);
      wire::Bytes scid = datagram.subspan(7 + dlen, slen);
      uint8_t unused = 0;
      s_.options.random(std::span<uint8_t>(&unused, 1));
      const uint32_t versions[] = {wire::kVersion1, kGreaseVersion};
      wire::Writer w(reply);
      if (wire::WriteVersionNegotiation(w, scid, dcid, versions, unused)) return out;
      out.verdict = Verdict::kReply;
      out.reply_len = w.Written();
      return out;
    }
  }
  auto h = wire::ParseHeader(datagram, s_.options.cid_len);
  if (!h) return out;
  auto it = by_cid_.find(Key(h->dcid.Span()));
  if (it != by_cid_.end()) {
    out.verdict = Verdict::kRouted;
    out.entry = it->second;
    return out;
  }
  if (!long_header) {
    // A packet for a connection we do not have: a stateless reset, smaller than what came so
    // two endpoints cannot keep answering each other (RFC 9000 section 10.3.3).
    if (datagram.size() <= wire::kMinStatelessResetLen) return out;
    size_t len = std::min<size_t>(datagram.size() - 1, 43);
    std::array<uint8_t, 64> unpredictable{};
    s_.options.random(std::span<uint8_t>(unpredictable.data(), len - 16));
    std::array<uint8_t, 16> token = ResetToken(h->dcid.Span());
    wire::Writer w(reply);
    if (wire::WriteStatelessReset(w, wire::Bytes(unpredictable.data(), len - 16), token)) {
      return out;
    }
    out.verdict = Verdict::kReply;
    out.reply_len = w.Written();
    return out;
  }
  // Only a client's first Initial opens a connection: padded to 1200 bytes, a destination id of
  // at least 8 bytes, and no token unless it is one of our Retry's (we send no NEW_TOKEN, so any
  // other token is forged or stale).
  if (h->type != wire::PacketType::kInitial || datagram.size() < 1200 || h->dcid.size() < 8) {
    return out;
  }
  std::string addr = AddressKey(from);
  std::optional<RetryToken> retried;
  if (s_.retry && h->token.empty()) {
    // No state yet: the client comes back with the token to a new id of ours.
    RetryToken t;
    t.original_dcid = h->dcid;
    std::array<uint8_t, wire::kMaxConnectionIdLen> cid{};
    s_.options.random(std::span<uint8_t>(cid.data(), s_.options.cid_len));
    t.retry_scid = wire::ConnectionId(wire::Bytes(cid.data(), s_.options.cid_len));
    std::string token = SealRetryToken(s_.token_key, addr, t, clock::Now(), s_.options.random);
    if (token.empty()) return out;
    uint8_t unused = 0;
    s_.options.random(std::span<uint8_t>(&unused, 1));
    wire::Writer w(reply);
    if (wire::WriteRetryWithoutTag(w, wire::kVersion1, h->scid, t.retry_scid, BytesOf(token),
                                   unused)) {
      return out;
    }
    auto tag =
        protection::RetryIntegrityTag(h->dcid.Span(), wire::Bytes(reply.data(), w.Written()));
    if (!tag || w.Written() + tag->size() > reply.size()) return out;
    std::copy(tag->begin(), tag->end(), reply.begin() + long(w.Written()));
    out.verdict = Verdict::kReply;
    out.reply_len = w.Written() + tag->size();
    return out;
  }
  if (!h->token.empty()) {
    if (!s_.retry) return out;
    auto t = OpenRetryToken(s_.token_key, addr, h->token, clock::Now(), s_.retry_token_lifetime);
    // The token must be for the id the client now sends to.
    if (!t || !(t->retry_scid == h->dcid)) return out;
    retried = *t;
  }
  if (entries_ >= s_.max_connections) return out;
  if (handshakes_[addr] >= s_.max_handshakes_per_address) return out;
  conn::Options opt = s_.options;
  std::array<uint8_t, wire::kMaxConnectionIdLen> cid{};
  // An id that is already routed would hand this client another's packets: draw again.
  for (int tries = 0; tries < 4; ++tries) {
    opt.random(std::span<uint8_t>(cid.data(), opt.cid_len));
    if (!by_cid_.count(Key(wire::Bytes(cid.data(), opt.cid_len)))) break;
  }
  wire::ConnectionId scid(wire::Bytes(cid.data(), opt.cid_len));
  if (by_cid_.count(Key(scid.Span()))) return out;
  opt.source_cid = scid;
  opt.stateless_reset_token = ResetToken(scid.Span());
  opt.stateless_reset_key = s_.reset_key;
  if (retried) opt.retry_original_dcid = retried->original_dcid;
  auto c = conn::Connection::Server(s_.tls, std::move(opt), *h);
  if (!c) return out;
  auto e = std::make_shared<Entry>();
  e->conn = std::move(*c);
  e->peer = from;
  e->keys = {Key(scid.Span()), Key(h->dcid.Span())};
  e->counted = true;
  ++handshakes_[addr];
  ++entries_;
  for (const auto& k : e->keys) by_cid_[k] = e;
  out.verdict = Verdict::kAccepted;
  out.entry = e;
  return out;
}

bool Endpoint::Refresh(const std::shared_ptr<Entry>& e) {
  // A connection whose first datagram opened nothing was made for a forged or broken Initial:
  // it keeps no state (and sends nothing, as it has nothing to answer).
  bool forged = !e->conn->Opened();
  if (e->counted && (forged || e->conn->HandshakeComplete() || e->conn->Closed() ||
                     e->conn->GetState() == conn::Connection::State::kClosing ||
                     e->conn->GetState() == conn::Connection::State::kDraining)) {
    std::string addr = AddressKey(e->peer);
    if (--handshakes_[addr] == 0) handshakes_.erase(addr);
    e->counted = false;
  }
  if (forged || e->conn->Closed()) {
    Remove(e);
    return false;
  }
  for (const wire::ConnectionId& cid : e->conn->TakeIssuedCids()) {
    // An id drawn twice by chance stays with the connection that had it first.
    std::string k = Key(cid.Span());
    if (by_cid_.emplace(k, e).second) e->keys.push_back(std::move(k));
  }
  for (const wire::ConnectionId& cid : e->conn->TakeRetiredCids()) {
    std::string k = Key(cid.Span());
    auto it = by_cid_.find(k);
    if (it == by_cid_.end() || it->second != e) continue;
    // The first key names the entry (Entries); it stays until the entry goes.
    if (!e->keys.empty() && e->keys.front() == k) continue;
    by_cid_.erase(it);
    std::erase(e->keys, k);
  }
  return true;
}

std::vector<std::shared_ptr<Entry>> Endpoint::Entries() const {
  std::vector<std::shared_ptr<Entry>> out;
  for (const auto& [key, e] : by_cid_) {
    // An entry sits under several ids; its first key names it once.
    if (!e->keys.empty() && e->keys.front() == key) out.push_back(e);
  }
  return out;
}

void Endpoint::Remove(const std::shared_ptr<Entry>& e) {
  bool found = false;
  for (const auto& k : e->keys) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second == e) {
      by_cid_.erase(it);
      found = true;
    }
  }
  e->keys.clear();
  if (found) --entries_;
}

}  // namespace quarl::quic::endpoint
