/*
 * Drives the initiator's side of WireGuard for a fixed list of peers. A plain packet is routed to
 * a peer by destination and sealed on its current session, or queued while a handshake runs; an
 * accepted response installs the session and flushes the queue. Incoming datagrams find their peer
 * through indices_, whose entries follow a handshake into its session and are erased when either
 * is retired. Sending and receiving arm or clear the per-peer deadlines, which Tick runs. Sealing
 * and opening share scratch_, so its contents last just until the next message.
 */
#include "proxy/wireguard/engine/device.h"

#include <algorithm>
#include <cstring>

#include "common/crypto/cipher.h"
#include "common/rand/rand.h"

namespace quarl::wireguard::engine {

// One session's keys. local_index is what the peer writes into its messages to us, remote_index
// what we write into ours; send_counter doubles as the nonce, so it must not repeat under one key.
struct Device::Keypair {
  std::shared_ptr<crypto::AEAD> send, receive;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  clock::TimePoint created;
  bool initiator = true;
};

// Everything kept for one peer. Its position in peers_ equals its position in the configuration,
// and routes_, indices_ and the send callback all use that number.
struct Device::Peer {
  PeerConfig cfg;
  Key mac1_key{};
  Key cookie_key{};
  std::optional<InitiatorState> handshake;
  // Start of the whole series of initiations; retries leave it alone, so the 90-second limit runs
  // from the first one.
  clock::TimePoint attempt_start{};
  clock::TimePoint last_initiation{};
  // Tells a real last_initiation from its default value, so the very first initiation isn't held
  // back by the rate limit.
  bool initiated = false;
  std::optional<Mac16> last_mac1;
  std::optional<Mac16> cookie;
  clock::TimePoint cookie_at{};
  // Sending uses current alone; previous stays to open packets that were sealed before a rekey and
  // arrive late.
  std::unique_ptr<Keypair> current, previous;
  std::deque<std::vector<uint8_t>> queue;
  bool sent_last_minute_handshake = false;
  // Timer expiries; max() when off.
  clock::TimePoint retransmit_at = clock::TimePoint::max();
  clock::TimePoint keepalive_at = clock::TimePoint::max();
  clock::TimePoint new_handshake_at = clock::TimePoint::max();
  clock::TimePoint persistent_at = clock::TimePoint::max();
  clock::TimePoint zero_keys_at = clock::TimePoint::max();
  PeerStats stats;
};

namespace {

constexpr clock::TimePoint kNever = clock::TimePoint::max();

}  // namespace

Result<std::unique_ptr<Device>> Device::New(DeviceConfig config, uint32_t mtu, Environment env) {
  if (!config.private_key) return Err(errors::New("wireguard: the device has no private key"));
  auto key = PrivateKey::FromBytes(*config.private_key);
  if (!key) return Err(key.error());
  if (!env.random) {
    env.random = [](std::span<uint8_t> out) {
      if (rand::CryptoFill(out)) rand::Fill(out);
    };
  }
  if (!env.unix_nanos) {
    env.unix_nanos = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 clock::WallNow().time_since_epoch())
          .count();
    };
  }
  return std::unique_ptr<Device>(
      new Device(std::move(config), mtu, std::move(env), std::move(*key)));
}

Device::Device(DeviceConfig config, uint32_t mtu, Environment env, PrivateKey key)
    : config_(std::move(config)), mtu_(mtu), env_(std::move(env)), static_key_(std::move(key)) {
  // Messages to us carry a mac1 keyed from our public key, those we send one keyed from the
  // peer's, hence one key here and another in each peer.
  own_mac1_key_ = Mac1Key(static_key_.Public());
  for (size_t i = 0; i < config_.peers.size(); ++i) {
    auto p = std::make_unique<Peer>();
    p->cfg = config_.peers[i];
    p->mac1_key = Mac1Key(p->cfg.public_key);
    p->cookie_key = CookieKey(p->cfg.public_key);
    // Peers are inserted in order, so a prefix listed under two of them ends with the later one.
    for (const auto& prefix : p->cfg.allowed_ips) routes_.Insert(prefix, i);
    peers_.push_back(std::move(p));
  }
}

Device::~Device() { Wipe(last_timestamp_); }

const PeerStats& Device::Stats(size_t peer) const { return peers_.at(peer)->stats; }

bool Device::HasSession(size_t peer) const {
  return const_cast<Device*>(this)->Usable(*peers_.at(peer)) != nullptr;
}

void Device::Start() {
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i]->cfg.persistent_keepalive) SendKeepalive(i);
  }
}

// The remainder is taken modulo 334, giving 0 to 333 ms with both ends included.
clock::Duration Device::Jitter() {
  uint8_t b[4];
  env_.random(b);
  auto ms =
      ReadLE32(b) % (std::chrono::duration_cast<std::chrono::milliseconds>(kMaxJitter).count() + 1);
  return std::chrono::milliseconds(ms);
}

uint32_t Device::NewIndex(size_t peer) {
  for (;;) {
    uint8_t b[4];
    env_.random(b);
    uint32_t idx = ReadLE32(b);
    // emplace refuses an index already in use by a handshake or session of whichever peer, and the
    // loop draws again; a successful call has also registered the index.
    if (indices_.emplace(idx, peer).second) return idx;
  }
}

// Expiry is tested at each use and not by a timer: a session of 180 s or more yields null here
// although its keys remain in memory until zero_keys_at.
Device::Keypair* Device::Usable(Peer& p) {
  Keypair* kp = p.current.get();
  if (!kp) return nullptr;
  if (clock::Now() - kp->created >= kRejectAfterTime) return nullptr;
  if (kp->send_counter >= kRejectAfterMessages) return nullptr;
  return kp;
}

void Device::SendPacket(Bytes packet) {
  auto dst = DestinationOf(packet);
  if (!dst) return;
  auto peer = routes_.Lookup(dst->ip, dst->v6);
  if (!peer) return;
  SendData(*peer, packet, false);
}

void Device::Sent(Peer& p, bool data) {
  auto now = clock::Now();
  // Whatever was just sent, a handshake message included, already shows the peer we are alive, so
  // a pending passive keep-alive is cancelled.
  p.keepalive_at = kNever;
  if (p.cfg.persistent_keepalive) {
    p.persistent_at = now + std::chrono::seconds(p.cfg.persistent_keepalive);
  }
  // Armed by the first data packet that awaits an answer and not moved by later ones; otherwise
  // steady sending to a silent peer would postpone the new handshake forever. It falls due after
  // 10 + 5 s plus jitter, unless Received clears it.
  if (data && p.new_handshake_at == kNever) {
    p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
  }
}

void Device::Received(Peer& p) {
  p.new_handshake_at = kNever;
  if (p.cfg.persistent_keepalive) {
    p.persistent_at = clock::Now() + std::chrono::seconds(p.cfg.persistent_keepalive);
  }
}

void Device::SendData(size_t peer, Bytes plain, bool keepalive) {
  Peer& p = *peers_[peer];
  Keypair* kp = Usable(p);
  if (!kp) {
    // At 128 waiting packets the oldest makes room for the new one. Keep-alives are queued as
    // well, as empty packets.
    if (p.queue.size() >= kMaxQueuedPackets) {
      p.queue.pop_front();
      ++p.stats.dropped;
    }
    p.queue.emplace_back(plain.begin(), plain.end());
    Initiate(peer, false);
    return;
  }
  // Pads to a multiple of 16 without passing the MTU: 38 bytes become 48, while 1420 with an MTU
  // of 1420 stays 1420 instead of 1424. A packet already larger than the MTU goes without padding,
  // so the subtraction below can't wrap.
  size_t padded = (plain.size() + 15) / 16 * 16;
  if (padded > mtu_) padded = std::max<size_t>(plain.size(), mtu_);
  scratch_.resize(kTransportHeaderSize + padded + kTagSize);
  uint8_t* m = scratch_.data();
  // Taken before sealing, so a failed Seal skips a number and never leads to a nonce being used
  // twice.
  const uint64_t counter = kp->send_counter++;
  WriteLE32(m, kTransport);
  WriteLE32(m + 4, kp->remote_index);
  WriteLE64(m + 8, counter);
  if (!plain.empty()) std::memcpy(m + kTransportHeaderSize, plain.data(), plain.size());
  std::memset(m + kTransportHeaderSize + plain.size(), 0, padded - plain.size());
  auto nonce = CounterNonce(counter);
  std::span<std::byte> body(reinterpret_cast<std::byte*>(m + kTransportHeaderSize),
                            padded + kTagSize);
  // Seals in place: the output covers the padded text plus room for the tag right behind it.
  auto sealed = kp->send->Seal(body, std::as_bytes(std::span(nonce)), body.first(padded), {});
  if (!sealed) return;
  // Read before the send callback runs, so the rekey decision further down needs nothing from kp
  // afterwards.
  const bool initiator = kp->initiator;
  const auto age = clock::Now() - kp->created;
  env_.send(peer, scratch_);
  keepalive ? ++p.stats.keepalives_sent : ++p.stats.packets_sent;
  Sent(p, !keepalive);
  if (initiator && (counter + 1 >= kRekeyAfterMessages || age >= kRekeyAfterTime)) {
    Initiate(peer, false);
  }
}

// Starts a handshake or, with retry, replaces the running one with a fresh ephemeral key, index
// and timestamp. Callers may ask freely: without retry, a request during a handshake or within 5 s
// of the last initiation does nothing.
void Device::Initiate(size_t peer, bool retry) {
  Peer& p = *peers_[peer];
  auto now = clock::Now();
  if (!retry) {
    // One initiation per kRekeyTimeout; its retransmissions are the timer's.
    if (p.handshake || (p.initiated && now - p.last_initiation < kRekeyTimeout)) return;
    p.attempt_start = now;
  }
  std::array<uint8_t, 32> seed;
  env_.random(seed);
  auto ephemeral = PrivateKey::Generate(seed);
  Wipe(seed);
  if (!ephemeral) return;
  // The replaced attempt's index goes, so a late response to it no longer finds a peer.
  if (p.handshake) indices_.erase(p.handshake->local_index);
  uint32_t index = NewIndex(peer);
  Timestamp ts = Tai64n(env_.unix_nanos());
  // Timestamps only go up, also when the wall clock stands still or steps back.
  if (std::memcmp(ts.data(), last_timestamp_.data(), ts.size()) <= 0) {
    // Adds one to the last value as a big-endian number, carrying while a byte wraps to zero: an
    // ending of 00 ff becomes 01 00. The value is shared by all peers.
    ts = last_timestamp_;
    for (int i = static_cast<int>(ts.size()) - 1; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_timestamp_ = ts;
  InitiatorState st;
  std::array<uint8_t, kInitiationSize> msg;
  if (CreateInitiation(static_key_, p.cfg.public_key, std::move(*ephemeral), index, ts, st, msg)) {
    indices_.erase(index);
    return;
  }
  std::optional<Mac16> cookie;
  if (p.cookie && now - p.cookie_at < kCookieLifetime) cookie = p.cookie;
  // Kept because a cookie reply is bound to the mac1 of the message it answers; OnCookie needs it
  // to open the reply.
  p.last_mac1 = WriteMacs(msg, p.mac1_key, cookie);
  p.handshake = std::move(st);
  p.last_initiation = now;
  p.initiated = true;
  p.retransmit_at = now + kRekeyTimeout + Jitter();
  env_.send(peer, msg);
  ++p.stats.initiations_sent;
  Sent(p, false);
}

void Device::Receive(Bytes m) {
  switch (TypeOf(m)) {
    case kResponse:
      OnResponse(m);
      break;
    case kCookieReply:
      OnCookie(m);
      break;
    case kTransport:
      OnTransport(m);
      break;
    default:
      break;  // initiations are a responder's, anything else is not ours
  }
}

void Device::OnResponse(Bytes m) {
  auto it = indices_.find(ReadLE32(m.data() + 8));
  if (it == indices_.end()) return;
  Peer& p = *peers_[it->second];
  // The index stays registered once the handshake has become a session, so a repeated response
  // gets this far and stops here.
  if (!p.handshake || p.handshake->local_index != it->first) return;
  if (!CheckMac1(m, own_mac1_key_)) {
    ++p.stats.dropped;
    return;
  }
  const uint32_t local = p.handshake->local_index;
  auto keys = ConsumeResponse(*p.handshake, static_key_, p.cfg.preshared_key, m);
  if (!keys) {
    ++p.stats.dropped;
    return;
  }
  auto kp = std::make_unique<Keypair>();
  auto send = crypto::NewChacha20Poly1305(std::as_bytes(std::span(keys->send)));
  auto receive = crypto::NewChacha20Poly1305(std::as_bytes(std::span(keys->receive)));
  Wipe(keys->send);
  Wipe(keys->receive);
  if (!send || !receive) return;
  kp->send = std::move(*send);
  kp->receive = std::move(*receive);
  kp->local_index = local;
  kp->remote_index = keys->remote_index;
  kp->created = clock::Now();
  kp->initiator = true;
  // Two sessions at most are kept: the oldest gives up its index before the move destroys it, and
  // the current one steps back to previous.
  if (p.previous) indices_.erase(p.previous->local_index);
  p.previous = std::move(p.current);
  p.current = std::move(kp);
  p.handshake.reset();
  p.retransmit_at = kNever;
  p.sent_last_minute_handshake = false;
  // 540 s after the newest session began; each further handshake moves this on, so keys are
  // dropped once rekeying has stopped for that long.
  p.zero_keys_at = p.current->created + 3 * kRejectAfterTime;
  ++p.stats.handshakes;
  Received(p);
  // Copied out because the sends below may add an index, and a rehash of indices_ would invalidate
  // the iterator.
  const size_t peer = it->second;
  if (p.queue.empty()) {
    SendKeepalive(peer);  // confirms the session to the responder
  } else {
    Flush(peer);
  }
}

void Device::Flush(size_t peer) {
  Peer& p = *peers_[peer];
  std::deque<std::vector<uint8_t>> queued;
  // Emptied first, since SendData puts a packet back into p.queue when the session can't be used,
  // which would disturb a loop over that same queue.
  queued.swap(p.queue);
  for (auto& packet : queued) SendData(peer, packet, packet.empty());
}

void Device::OnCookie(Bytes m) {
  auto it = indices_.find(ReadLE32(m.data() + 4));
  if (it == indices_.end()) return;
  Peer& p = *peers_[it->second];
  if (!p.last_mac1) return;
  auto cookie = OpenCookieReply(m, p.cookie_key, *p.last_mac1);
  if (!cookie) {
    ++p.stats.dropped;
    return;
  }
  // Nothing is sent now; the next initiation, usually the pending retransmission, carries the
  // cookie.
  p.cookie = *cookie;
  p.cookie_at = clock::Now();
  ++p.stats.cookies;
}

void Device::OnTransport(Bytes m) {
  const uint32_t idx = ReadLE32(m.data() + 4);
  auto it = indices_.find(idx);
  if (it == indices_.end()) return;
  const size_t peer = it->second;
  Peer& p = *peers_[peer];
  Keypair* kp = nullptr;
  if (p.current && p.current->local_index == idx) {
    kp = p.current.get();
  } else if (p.previous && p.previous->local_index == idx) {
    kp = p.previous.get();
  }
  auto now = clock::Now();
  const uint64_t counter = ReadLE64(m.data() + 8);
  // Check only looks at the counter, turning away repeats before the cost of decryption. Mark
  // records it after the message has authenticated, so a corrupted copy can't use up the counter
  // of the real one.
  if (!kp || now - kp->created >= kRejectAfterTime || !kp->replay.Check(counter)) {
    ++p.stats.dropped;
    return;
  }
  Bytes sealed = m.subspan(kTransportHeaderSize);
  scratch_.resize(sealed.size());
  auto nonce = CounterNonce(counter);
  auto opened = kp->receive->Open(std::as_writable_bytes(std::span(scratch_)),
                                  std::as_bytes(std::span(nonce)), std::as_bytes(sealed), {});
  if (!opened || !kp->replay.Mark(counter)) {
    ++p.stats.dropped;
    return;
  }
  const size_t n = opened->size();
  // 180 - 10 - 5 = 165 s: from that age on, receiving alone starts a rekey, so a side that rarely
  // sends gets a new session before this one expires.
  const bool fresh_needed =
      kp == p.current.get() && kp->initiator &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
  Received(p);
  if (n > 0) {
    // The first unanswered data packet sets the deadline; later ones don't push it back.
    // Keep-alives (n of 0) don't arm it, or two idle ends would answer each other endlessly.
    if (p.keepalive_at == kNever) p.keepalive_at = now + kKeepaliveTimeout;
    Bytes plain(scratch_.data(), n);
    auto len = PacketLength(plain);
    auto src = len ? SourceOf(plain) : std::nullopt;
    auto owner = src ? routes_.Lookup(src->ip, src->v6) : std::nullopt;
    // The inner source address must route back to the peer whose key opened the message, so one
    // peer can't send under another's addresses.
    if (!owner || *owner != peer) {
      ++p.stats.dropped;
    } else {
      ++p.stats.packets_received;
      // Cut to the length in the IP header, which removes the padding. The bytes live in scratch_,
      // so a receiver that wants them after the next message must copy them.
      env_.deliver(plain.first(*len));
    }
  }
  if (fresh_needed && !p.sent_last_minute_handshake) {
    p.sent_last_minute_handshake = true;
    Initiate(peer, false);
  }
}

void Device::DropKeys(Peer& p) {
  if (p.current) indices_.erase(p.current->local_index);
  if (p.previous) indices_.erase(p.previous->local_index);
  if (p.handshake) indices_.erase(p.handshake->local_index);
  p.current.reset();
  p.previous.reset();
  p.handshake.reset();
  p.retransmit_at = kNever;
}

// Each deadline is switched off before its action, because the action may set it again: Initiate
// arms retransmit_at and Sent arms persistent_at. Clearing afterwards would lose the new deadline.
void Device::Tick() {
  auto now = clock::Now();
  for (size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = *peers_[i];
    if (p.retransmit_at <= now) {
      p.retransmit_at = kNever;
      // After 90 s without a session the attempt ends and its queued packets count as dropped. A
      // later packet starts a new attempt with its own 90 s.
      if (now - p.attempt_start >= kRekeyAttemptTime) {
        if (p.handshake) indices_.erase(p.handshake->local_index);
        p.handshake.reset();
        p.stats.dropped += p.queue.size();
        p.queue.clear();
        ++p.stats.gave_up;
        p.new_handshake_at = kNever;
      } else {
        Initiate(i, true);
      }
    }
    if (p.keepalive_at <= now) {
      p.keepalive_at = kNever;
      SendKeepalive(i);
    }
    if (p.new_handshake_at <= now) {
      p.new_handshake_at = kNever;
      Initiate(i, false);
    }
    if (p.persistent_at <= now) {
      p.persistent_at = kNever;
      SendKeepalive(i);
    }
    if (p.zero_keys_at <= now) {
      p.zero_keys_at = kNever;
      DropKeys(p);
    }
  }
}

clock::TimePoint Device::NextDeadline() const {
  clock::TimePoint t = kNever;
  for (const auto& p : peers_) {
    t = std::min({t, p->retransmit_at, p->keepalive_at, p->new_handshake_at, p->persistent_at,
                  p->zero_keys_at});
  }
  return t;
}

}  // namespace quarl::wireguard::engine
