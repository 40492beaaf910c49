/*
 * Plays the answering side of a handshake in memory, one datagram in and at most one out. Handle
 * consumes an initiation into a chaining key and a transcript hash, CreateResponse carries both on
 * to the session keys, and transport messages are then opened and sealed under those keys. Only
 * the latest session is kept, and Send returns nothing until an authentic transport message has
 * arrived on it.
 */
#include "proxy/wireguard/engine/testing/responder.h"

#include <cstring>

namespace quarl::wireguard::engine::testing {
namespace {

void MixHash(Key& h, Bytes d) { h = Hash({h, d}); }

// Gives a fixed private key for each index, so runs repeat exactly: index 0x5001 becomes bytes 01
// 50 00 00, then 28 bytes of 0x42.
std::array<uint8_t, 32> Seed(uint32_t n) {
  std::array<uint8_t, 32> s{};
  s.fill(0x42);
  WriteLE32(s.data(), n);
  return s;
}

}  // namespace

Result<ConsumedInitiation> ConsumeInitiation(const PrivateKey& sk, Bytes m) {
  if (TypeOf(m) != kInitiation) return Err(errors::New("not an initiation"));
  if (!CheckMac1(m, Mac1Key(sk.Public()))) return Err(errors::New("bad mac1"));
  ConsumedInitiation out;
  // c and h must go through the same steps in the same order as on the initiator's side, or the
  // next Open fails.
  Key c = InitialChainingKey();
  Key h = InitialHash(sk.Public());
  Bytes epub = m.subspan(8, 32);
  std::memcpy(out.initiator_ephemeral.data(), epub.data(), 32);
  Key* one[] = {&c};
  // c is both the input and the first output, so Kdf has to finish reading the chaining key before
  // it writes.
  Kdf(c, epub, one);
  MixHash(h, epub);
  auto es = sk.Shared(epub);
  if (!es) return Err(errors::New("bad ephemeral"));
  Key k{};
  Key* two[] = {&c, &k};
  Kdf(c, *es, two);
  // h authenticates the transcript up to this point, so the ciphertext is mixed in only after it
  // has been opened with the earlier hash. The 48 bytes are a 32-byte key and its 16-byte tag.
  if (Open(k, 0, m.subspan(40, 48), h, out.initiator_static)) return Err(errors::New("bad static"));
  MixHash(h, m.subspan(40, 48));
  auto ss = sk.Shared(out.initiator_static);
  if (!ss) return Err(errors::New("bad static key"));
  // This replaces k as well as c, which is why the next Open can use counter 0 again.
  Kdf(c, *ss, two);
  if (Open(k, 0, m.subspan(88, 28), h, out.timestamp)) return Err(errors::New("bad timestamp"));
  MixHash(h, m.subspan(88, 28));
  out.chaining = c;
  out.hash = h;
  out.sender_index = ReadLE32(m.data() + 4);
  return out;
}

Result<std::vector<uint8_t>> CreateResponse(const ConsumedInitiation& in, PrivateKey e,
                                            const Key& psk, uint32_t sender, SessionKeys& keys) {
  std::vector<uint8_t> m(kResponseSize);
  Key c = in.chaining, h = in.hash;
  WriteLE32(m.data(), kResponse);
  WriteLE32(m.data() + 4, sender);
  WriteLE32(m.data() + 8, in.sender_index);
  std::memcpy(m.data() + 12, e.Public().data(), 32);
  Key* one[] = {&c};
  Kdf(c, e.Public(), one);
  MixHash(h, e.Public());
  auto ee = e.Shared(in.initiator_ephemeral);
  auto es = e.Shared(in.initiator_static);
  if (!ee || !es) return Err(errors::New("bad keys"));
  Kdf(c, *ee, one);
  Kdf(c, *es, one);
  Key tau{}, k{};
  Key* three[] = {&c, &tau, &k};
  // The preshared key enters after both shared secrets. tau then goes into the hash, so the tag
  // below depends on it too.
  Kdf(c, psk, three);
  MixHash(h, tau);
  // The plaintext is empty, so the output is a bare 16-byte tag at offset 44, after the 12-byte
  // header and the 32-byte ephemeral key.
  if (auto err = Seal(k, 0, {}, h, std::span(m).subspan(44, 16))) return Err(err);
  WriteMacs(m, Mac1Key(in.initiator_static), std::nullopt);
  // The responder receives with the initiator's sending key.
  DeriveTransportKeys(c, keys.receive, keys.send);
  keys.remote_index = in.sender_index;
  return m;
}

std::vector<uint8_t> CreateCookieReply(const Key& responder_public, Bytes initiation,
                                       const Mac16& cookie, Bytes nonce24) {
  std::vector<uint8_t> m(kCookieReplySize);
  WriteLE32(m.data(), kCookieReply);
  WriteLE32(m.data() + 4, ReadLE32(initiation.data() + 4));
  std::memcpy(m.data() + 8, nonce24.data(), kCookieNonceSize);
  // MAC1 is the first of the two 16-byte MACs that end the message. As additional data it ties the
  // reply to this one initiation.
  Bytes mac1 = initiation.subspan(initiation.size() - 32, 16);
  (void)XSeal(CookieKey(responder_public), nonce24, cookie, mac1, std::span(m).subspan(32, 32));
  return m;
}

std::vector<uint8_t> SealTransport(const Key& key, uint32_t receiver, uint64_t counter,
                                   Bytes plain) {
  std::vector<uint8_t> m(kTransportHeaderSize + plain.size() + kTagSize);
  WriteLE32(m.data(), kTransport);
  WriteLE32(m.data() + 4, receiver);
  WriteLE64(m.data() + 8, counter);
  (void)Seal(key, counter, plain, {}, std::span(m).subspan(kTransportHeaderSize));
  return m;
}

std::optional<std::vector<uint8_t>> OpenTransport(const Key& key, Bytes m) {
  if (TypeOf(m) != kTransport) return std::nullopt;
  std::vector<uint8_t> plain(m.size() - kTransportHeaderSize - kTagSize);
  if (Open(key, ReadLE64(m.data() + 8), m.subspan(kTransportHeaderSize), {}, plain)) {
    return std::nullopt;
  }
  return plain;
}

Responder::Responder(PrivateKey static_key, Key psk) : key_(std::move(static_key)), psk_(psk) {}

std::optional<std::vector<uint8_t>> Responder::Handle(Bytes d) {
  switch (TypeOf(d)) {
    case kInitiation: {
      ++initiations;
      // This comes before ConsumeInitiation, so an initiation without a valid MAC2 costs no key
      // exchange and leaves the current session as it was.
      if (under_load && !CheckMac2(d, cookie)) {
        std::array<uint8_t, kCookieNonceSize> nonce{};
        nonce[0] = static_cast<uint8_t>(initiations);
        return CreateCookieReply(key_.Public(), d, cookie, nonce);
      }
      auto in = ConsumeInitiation(key_, d);
      if (!in) return std::nullopt;
      timestamps.push_back(in->timestamp);
      auto e = PrivateKey::FromBytes(Seed(++index_));
      SessionKeys keys;
      auto r = CreateResponse(*in, std::move(*e), psk_, index_, keys);
      if (!r) return std::nullopt;
      keys_ = keys;
      confirmed = false;
      next_counter = 0;
      // Counters start at 0 again under the new keys; the old window would refuse them as seen or
      // too old.
      replay_ = ReplayWindow();
      ++responses;
      return *r;
    }
    case kTransport: {
      // index_ is the latest index given out, so messages addressed to an earlier session are
      // dropped.
      if (!keys_ || ReadLE32(d.data() + 4) != index_) return std::nullopt;
      uint64_t counter = ReadLE64(d.data() + 8);
      if (!replay_.Check(counter)) return std::nullopt;
      auto plain = OpenTransport(keys_->receive, d);
      if (!plain) return std::nullopt;
      replay_.Mark(counter);
      confirmed = true;
      received.push_back(std::move(*plain));
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> Responder::Send(Bytes plain) {
  if (!keys_ || !confirmed) return std::nullopt;
  return SealTransport(keys_->send, keys_->remote_index, next_counter++, plain);
}

}  // namespace quarl::wireguard::engine::testing
