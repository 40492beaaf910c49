#include "app/util/quic_initial.h"

#include <memory>

#include "common/rand/rand.h"
#include "transport/quic/protection/protection.h"

namespace quarl::util {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMinDatagram = 1200;
constexpr size_t kTagLen = 16;

void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
void Append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// A QUIC variable-length integer of up to 2^30 - 1.
void PutVarint(Bytes& b, uint64_t v) {
  if (v < 0x40) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    Put16(b, 0x4000 | v);
  } else {
    b.push_back(static_cast<uint8_t>(0x80 | v >> 24));
    Put24(b, v & 0xffffff);
  }
}
void Extension(Bytes& b, uint16_t type, const Bytes& body) {
  Put16(b, type);
  Put16(b, body.size());
  Append(b, body);
}

Result<Bytes> ClientHello(std::span<const uint8_t> scid, std::string_view server_name) {
  Bytes random(32), key_share(32);
  if (Error e = rand::CryptoFill(random)) return Err(e);
  // Any 32 bytes are an X25519 public value; the handshake never gets far enough to need the key.
  if (Error e = rand::CryptoFill(key_share)) return Err(e);

  Bytes ext;
  if (!server_name.empty()) {
    Bytes list{0x00};
    Put16(list, server_name.size());
    list.insert(list.end(), server_name.begin(), server_name.end());
    Bytes sni;
    Put16(sni, list.size());
    Append(sni, list);
    Extension(ext, 0x0000, sni);
  }
  Extension(ext, 0x000a, {0x00, 0x02, 0x00, 0x1d});                          // groups: x25519
  Extension(ext, 0x000d, {0x00, 0x06, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01});  // signatures
  Extension(ext, 0x002b, {0x02, 0x03, 0x04});                                // TLS 1.3 only
  Bytes share{};
  Put16(share, 2 + 2 + key_share.size());
  Put16(share, 0x001d);
  Put16(share, key_share.size());
  Append(share, key_share);
  Extension(ext, 0x0033, share);
  Bytes params;
  params.push_back(0x0f);  // initial_source_connection_id
  PutVarint(params, scid.size());
  Append(params, scid);
  Extension(ext, 0x0039, params);

  Bytes body{0x03, 0x03};
  Append(body, random);
  body.push_back(0x00);  // no legacy session id in QUIC
  Put16(body, 6);
  Append(body, Bytes{0x13, 0x01, 0x13, 0x02, 0x13, 0x03});
  Append(body, Bytes{0x01, 0x00});
  Put16(body, ext.size());
  Append(body, ext);

  Bytes hello{0x01};
  Put24(hello, body.size());
  Append(hello, body);
  return hello;
}

Error CryptoError(const char* what) { return errors::New(fmt::format("quic initial: {}", what)); }

}  // namespace

Result<std::vector<uint8_t>> BuildQuicClientInitial(std::span<const uint8_t> dcid,
                                                    std::span<const uint8_t> scid,
                                                    std::string_view server_name) {
  if (dcid.size() > 20 || scid.size() > 20) return Err(CryptoError("connection id too long"));
  auto keys = quic::protection::PacketKeys::Initial(dcid, /*client_side=*/true);
  if (!keys) return Err(keys.error());

  auto hello = ClientHello(scid, server_name);
  if (!hello) return Err(hello.error());
  Bytes payload{0x06, 0x00};  // CRYPTO at offset 0
  PutVarint(payload, hello->size());
  Append(payload, *hello);

  constexpr size_t kPnLen = 1;
  Bytes head{0xc0 | (kPnLen - 1), 0x00, 0x00, 0x00, 0x01};
  head.push_back(static_cast<uint8_t>(dcid.size()));
  Append(head, dcid);
  head.push_back(static_cast<uint8_t>(scid.size()));
  Append(head, scid);
  head.push_back(0x00);  // no token
  // Padding frames (zeros) fill the datagram to the size a server must accept.
  const size_t fixed = head.size() + 2 + kPnLen + kTagLen;
  if (fixed + payload.size() < kMinDatagram) payload.resize(kMinDatagram - fixed, 0);
  Put16(head, 0x4000 | (kPnLen + payload.size() + kTagLen));
  const size_t pn_offset = head.size();
  head.push_back(0x00);  // packet number 0

  Bytes out = head;
  Append(out, payload);
  out.resize(out.size() + kTagLen);
  if (Error e = quic::protection::ProtectPacket(*keys, out, pn_offset, kPnLen, /*pn=*/0)) {
    return Err(e);
  }
  return out;
}

}  // namespace quarl::util
