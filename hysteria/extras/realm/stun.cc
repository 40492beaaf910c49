#include "hysteria/extras/realm/stun.h"

#include <cstring>

#include "common/rand/rand.h"

namespace quarl::realm {
namespace {

namespace ip = boost::asio::ip;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

Result<StunMappedAddress> DecodeAddress(std::span<const uint8_t> v, bool x, const uint8_t* header) {
  if (v.size() < 4) return Err(errors::New("STUN address attribute too short"));
  StunMappedAddress m;
  m.family = v[1];
  m.port = Get16(&v[2]);
  m.ip.assign(v.begin() + 4, v.end());
  if (x) {
    // The port is XORed with the cookie's high half, the address with the cookie and then the
    // transaction id (header bytes 4 to 19).
    m.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    for (size_t i = 0; i < m.ip.size() && i < 16; ++i) m.ip[i] ^= header[4 + i];
  }
  return m;
}

}  // namespace

std::array<uint8_t, kStunHeaderLen> BuildBindingRequest(const StunTxID& id) {
  std::array<uint8_t, kStunHeaderLen> b{};
  Put16(&b[0], kStunBindingRequest);
  Put16(&b[2], 0);
  Put32(&b[4], kStunMagicCookie);
  std::memcpy(&b[8], id.data(), id.size());
  return b;
}

Result<StunTxID> NewStunTxID() {
  StunTxID id;
  if (Error e = rand::CryptoFill(id)) return Err(e);
  return id;
}

bool LooksLikeStun(std::span<const uint8_t> d) {
  return d.size() >= kStunHeaderLen && Get32(&d[4]) == kStunMagicCookie;
}

Result<StunMessage> DecodeStunMessage(std::span<const uint8_t> d) {
  if (d.size() < kStunHeaderLen) return Err(errors::New("STUN message too short"));
  if ((d[0] & 0xC0) != 0) return Err(errors::New("not a STUN message"));
  if (Get32(&d[4]) != kStunMagicCookie) return Err(errors::New("bad STUN magic cookie"));
  size_t length = Get16(&d[2]);
  if (length % 4 != 0 || kStunHeaderLen + length != d.size()) {
    return Err(errors::New("bad STUN message length"));
  }
  StunMessage m;
  m.type = Get16(&d[0]);
  std::memcpy(m.transaction_id.data(), &d[8], m.transaction_id.size());
  size_t pos = kStunHeaderLen;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return Err(errors::New("truncated STUN attribute"));
    uint16_t type = Get16(&d[pos]);
    size_t len = Get16(&d[pos + 2]);
    size_t padded = (len + 3) & ~size_t(3);
    if (d.size() - pos - 4 < padded) return Err(errors::New("truncated STUN attribute"));
    auto value = d.subspan(pos + 4, len);
    // The first of each kind counts (RFC 5389 section 15: later duplicates are ignored).
    if (type == kStunAttrXorMappedAddress && !m.xor_mapped) {
      QUARL_ASSIGN_OR_RETURN(m.xor_mapped, DecodeAddress(value, true, d.data()));
    } else if (type == kStunAttrMappedAddress && !m.mapped) {
      QUARL_ASSIGN_OR_RETURN(m.mapped, DecodeAddress(value, false, d.data()));
    }
    pos += 4 + padded;
  }
  return m;
}

Result<StunReply> ParseBindingReply(std::span<const uint8_t> d) {
  auto m = DecodeStunMessage(d);
  if (!m || m->type != kStunBindingSuccess) {
    return Err(errors::New("not a STUN binding success response"));
  }
  const StunMappedAddress* a = m->xor_mapped ? &*m->xor_mapped : m->mapped ? &*m->mapped : nullptr;
  if (!a) return Err(errors::New("STUN mapped address not found"));
  if (a->port == 0) return Err(errors::New("invalid STUN mapped port"));
  ip::address addr;
  if (a->ip.size() == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a->ip.data(), 4);
    addr = ip::address_v4(b);
  } else if (a->ip.size() == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a->ip.data(), 16);
    ip::address_v6 v6(b);
    addr =
        v6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, v6)) : ip::address(v6);
  } else {
    return Err(errors::New("invalid STUN mapped IP"));
  }
  return StunReply{std::move(*m), UdpAddr(addr, a->port)};
}

std::vector<uint8_t> BuildBindingSuccess(const StunTxID& id, const UdpAddr& addr, bool use_xor) {
  bool v4 = addr.address().is_v4();
  size_t alen = v4 ? 4 : 16;
  std::vector<uint8_t> b(kStunHeaderLen + 4 + 4 + alen);
  Put16(&b[0], kStunBindingSuccess);
  Put16(&b[2], static_cast<uint16_t>(4 + 4 + alen));
  Put32(&b[4], kStunMagicCookie);
  std::memcpy(&b[8], id.data(), id.size());
  uint8_t* attr = &b[kStunHeaderLen];
  Put16(attr, use_xor ? kStunAttrXorMappedAddress : kStunAttrMappedAddress);
  Put16(attr + 2, static_cast<uint16_t>(4 + alen));
  attr[4] = 0;
  attr[5] = v4 ? 1 : 2;
  uint16_t port = addr.port();
  if (use_xor) port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  Put16(attr + 6, port);
  if (v4) {
    auto bytes = addr.address().to_v4().to_bytes();
    std::memcpy(attr + 8, bytes.data(), 4);
  } else {
    auto bytes = addr.address().to_v6().to_bytes();
    std::memcpy(attr + 8, bytes.data(), 16);
  }
  if (use_xor) {
    for (size_t i = 0; i < alen; ++i) attr[8 + i] ^= b[4 + i];
  }
  return b;
}

}  // namespace quarl::realm
