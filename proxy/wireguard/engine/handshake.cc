/*
 * Runs the initiator's side of the handshake as a running pair, chaining key and hash.
 * CreateInitiation starts both, folds in each public key, shared secret and ciphertext, and parks
 * them in InitiatorState, from which ConsumeResponse carries on to the transport keys. The order
 * of the Kdf and MixHash calls is part of the protocol: the two ends must make the same ones, or
 * the next Open fails. MACs are a separate step, because WriteMacs has to run over the finished
 * message.
 */
#include "proxy/wireguard/engine/handshake.h"

#include <cstring>
#include <string_view>

namespace quarl::wireguard::engine {
namespace {

// Views the characters in place, without the terminating zero, so the string must outlive the
// result.
Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Error& ErrBadHandshake() {
  static const Error e = errors::New("wireguard: handshake message is not authentic");
  return e;
}

// Mixes `data` into the hash.
void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }

}  // namespace

Timestamp Tai64n(int64_t unix_nanos) {
  Timestamp t{};
  // The offset makes second 0 encode as 40 00 00 00 00 00 00 00; 1700000000 (0x6553f100) becomes
  // 40 00 00 00 65 53 f1 00. Big-endian order lets two timestamps be compared bytewise.
  uint64_t secs = (uint64_t{1} << 62) + static_cast<uint64_t>(unix_nanos / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(unix_nanos % 1000000000);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

uint32_t ReadLE32(const uint8_t* p) {
  // Assembling from single bytes works at any alignment and on any host byte order.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t ReadLE64(const uint8_t* p) {
  return uint64_t{ReadLE32(p)} | uint64_t{ReadLE32(p + 4)} << 32;
}
void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t TypeOf(Bytes d) {
  if (d.size() < 4) return 0;
  // The whole word is compared, so a nonzero byte 1 to 3 gives 0: an initiation with byte 1 set to
  // 1 reads as 0x101 and matches no case.
  uint32_t t = ReadLE32(d.data());
  switch (t) {
    case kInitiation:
      return d.size() == kInitiationSize ? t : 0;
    case kResponse:
      return d.size() == kResponseSize ? t : 0;
    case kCookieReply:
      return d.size() == kCookieReplySize ? t : 0;
    case kTransport:
      return d.size() >= kKeepaliveSize ? t : 0;
    default:
      return 0;
  }
}

Key InitialChainingKey() {
  static const Key c = Hash({Text(kConstruction)});
  return c;
}

Key InitialHash(const Key& responder_public) {
  // This first hash doesn't depend on the responder, so it is computed once; the peer's key is
  // mixed in per call.
  static const Key h = Hash({InitialChainingKey(), Text(kIdentifier)});
  return Hash({h, responder_public});
}

Key Mac1Key(const Key& public_key) { return Hash({Text(kLabelMac1), public_key}); }
Key CookieKey(const Key& public_key) { return Hash({Text(kLabelCookie), public_key}); }

Mac16 WriteMacs(std::span<uint8_t> m, const Key& mac1_key, const std::optional<Mac16>& cookie) {
  const size_t n = m.size();
  // MAC1 covers all but the last 32 bytes, MAC2 all but the last 16. In a 148-byte initiation that
  // is 116 and 132 bytes, so MAC1 must be in place before MAC2 is computed. The message must have
  // at least 32 bytes, or the subtraction wraps.
  Mac16 mac1 = Mac(mac1_key, m.first(n - 32));
  std::memcpy(m.data() + n - 32, mac1.data(), mac1.size());
  if (cookie) {
    Mac16 mac2 = Mac(*cookie, m.first(n - 16));
    std::memcpy(m.data() + n - 16, mac2.data(), mac2.size());
  } else {
    std::memset(m.data() + n - 16, 0, 16);
  }
  return mac1;
}

bool CheckMac1(Bytes m, const Key& mac1_key) {
  if (m.size() < 32) return false;
  Mac16 mac1 = Mac(mac1_key, m.first(m.size() - 32));
  return Equal(mac1, m.subspan(m.size() - 32, 16));
}

bool CheckMac2(Bytes m, const Mac16& cookie) {
  if (m.size() < 32) return false;
  Mac16 mac2 = Mac(cookie, m.first(m.size() - 16));
  return Equal(mac2, m.subspan(m.size() - 16, 16));
}

Error CreateInitiation(const PrivateKey& static_key, const Key& peer_public, PrivateKey ephemeral,
                       uint32_t sender_index, const Timestamp& timestamp, InitiatorState& state,
                       std::span<uint8_t> out) {
  if (out.size() != kInitiationSize) return errors::New("wireguard: initiation buffer size");
  Key c = InitialChainingKey();
  Key h = InitialHash(peer_public);
  const Key& epub = ephemeral.Public();
  Key* one[] = {&c};
  // `c` is both input and output here, which works because Kdf has finished with the chaining key
  // before it writes its first output.
  Kdf(c, epub, one);
  MixHash(h, epub);

  auto es = ephemeral.Shared(peer_public);
  if (!es) return errors::New("wireguard: peer public key is a small-order point");
  Key k{};
  Key* two[] = {&c, &k};
  Kdf(c, *es, two);
  uint8_t* p = out.data();
  WriteLE32(p, kInitiation);
  WriteLE32(p + 4, sender_index);
  std::memcpy(p + 8, epub.data(), 32);
  // The hash as it stands before this ciphertext is the associated data, and the ciphertext is
  // mixed in afterwards; the receiver has to follow the same order. Counter 0 serves both seals
  // because each Kdf call yields a fresh `k`.
  if (auto err = Seal(k, 0, static_key.Public(), h, out.subspan(40, 48))) return err;
  MixHash(h, out.subspan(40, 48));

  auto ss = static_key.Shared(peer_public);
  if (!ss) return errors::New("wireguard: peer public key is a small-order point");
  Kdf(c, *ss, two);
  if (auto err = Seal(k, 0, timestamp, h, out.subspan(88, 28))) return err;
  MixHash(h, out.subspan(88, 28));
  std::memset(p + 116, 0, 32);
  Wipe(k);

  // The state is written only after both seals succeed, so an error return leaves an earlier
  // handshake in `state` as it was.
  state.chaining = c;
  state.hash = h;
  state.ephemeral = std::move(ephemeral);
  state.local_index = sender_index;
  return {};
}

Result<SessionKeys> ConsumeResponse(InitiatorState& st, const PrivateKey& static_key,
                                    const Key& preshared_key, Bytes m) {
  // TypeOf comes first because it proves the length that the read at offset 8 needs. A state
  // without an ephemeral key has no handshake waiting.
  if (TypeOf(m) != kResponse || ReadLE32(m.data() + 8) != st.local_index || !st.ephemeral) {
    return Err(ErrBadHandshake());
  }
  // Works on copies, so a forged response leaves `st` able to accept the genuine one.
  Key c = st.chaining;
  Key h = st.hash;
  Bytes epub_r = m.subspan(12, 32);
  Key* one[] = {&c};
  Kdf(c, epub_r, one);
  MixHash(h, epub_r);
  auto ee = st.ephemeral.Shared(epub_r);
  auto se = static_key.Shared(epub_r);
  if (!ee || !se) return Err(ErrBadHandshake());
  Kdf(c, *ee, one);
  Kdf(c, *se, one);
  Key tau{}, k{};
  Key* three[] = {&c, &tau, &k};
  Kdf(c, preshared_key, three);
  // Hashing tau ties the transcript, and so the tag check below, to the preshared key.
  MixHash(h, tau);
  uint8_t empty[1];
  // The plaintext is empty, so the 16 bytes are just a tag; opening it proves that the responder
  // derived the same `k`.
  if (Open(k, 0, m.subspan(44, 16), h, std::span<uint8_t>(empty, 0))) {
    Wipe(k);
    Wipe(tau);
    return Err(ErrBadHandshake());
  }
  SessionKeys keys;
  DeriveTransportKeys(c, keys.send, keys.receive);
  keys.remote_index = ReadLE32(m.data() + 4);
  Wipe(c);
  Wipe(k);
  Wipe(tau);
  // Dropping the ephemeral key makes a second copy of this response fail the first check.
  st = InitiatorState();
  return keys;
}

Result<Mac16> OpenCookieReply(Bytes m, const Key& cookie_key, const Mac16& last_mac1) {
  if (TypeOf(m) != kCookieReply) return Err(ErrBadHandshake());
  Mac16 cookie{};
  // Using the MAC1 as associated data binds the cookie to the one message it answers.
  if (XOpen(cookie_key, m.subspan(8, kCookieNonceSize), m.subspan(32, 32), last_mac1, cookie)) {
    return Err(errors::New("wireguard: cookie reply is not authentic"));
  }
  return cookie;
}

void DeriveTransportKeys(const Key& chaining, Key& first, Key& second) {
  Key* two[] = {&first, &second};
  Kdf(chaining, {}, two);
}

}  // namespace quarl::wireguard::engine
