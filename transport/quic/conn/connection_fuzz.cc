// A server connection, made for a real client's first Initial, then fed hostile datagrams: raw
// bytes, and Initial packets whose payload is the input, protected with the client's Initial keys
// so that the frames reach the connection. Properties: no crash, no out-of-bounds access, and
// never more sent than three times what was received before the address is validated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/quic/conn/connection.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/security/tls13/config.h"

namespace {

using namespace quarl;
using namespace quarl::quic;

struct Setup {
  std::string first;
  std::shared_ptr<tls13::ServerConfig> sc;
  wire::ConnectionId client_scid, odcid;
};

const Setup& Get() {
  static Setup s = [] {
    Setup out;
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->insecure_skip_verify = true;
    cc->alpn = {"h3"};
    auto c = conn::Connection::Client(cc, conn::Options());
    std::array<uint8_t, 1500> buf;
    size_t n = (*c)->Send(buf);
    out.first.assign(reinterpret_cast<char*>(buf.data()), n);
    out.client_scid = (*c)->SourceCid();
    out.odcid = (*c)->OriginalDcid();
    out.sc = std::make_shared<tls13::ServerConfig>();
    out.sc->quic = true;
    out.sc->alpn = {"h3"};
    out.sc->certificates = {conn::testing::Identity().cert};
    return out;
  }();
  return s;
}

// An Initial from the client carrying `payload` as its frames, packet number `pn`.
size_t ProtectedInitial(const Setup& s, wire::Bytes payload, uint64_t pn,
                        std::array<uint8_t, 1500>& out) {
  auto keys = protection::PacketKeys::Initial(s.odcid.Span(), true);
  if (!keys) return 0;
  wire::Writer w(out);
  wire::LongHeaderFields f;
  f.type = wire::PacketType::kInitial;
  f.dcid = s.odcid;
  f.scid = s.client_scid;
  f.truncated_pn = pn & 0xffffffff;
  f.pn_len = 4;
  auto at = wire::WriteLongHeader(w, f);
  if (!at) return 0;
  size_t room = out.size() - w.Written() - protection::kTagLen;
  if (payload.size() > room) payload = payload.first(room);
  w.PutBytes(payload);
  if (payload.size() < 4) w.PutZeros(4 - payload.size());
  w.PutZeros(protection::kTagLen);
  if (w.Overflowed()) return 0;
  size_t total = w.Written();
  if (wire::SetLongHeaderLength(wire::MutableBytes(out.data(), total), *at, 4, 2, total - *at)) {
    return 0;
  }
  if (protection::ProtectPacket(*keys, wire::MutableBytes(out.data(), total), *at, 4, pn)) {
    return 0;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = Get();
  auto h = wire::ParseHeader(
      wire::Bytes(reinterpret_cast<const uint8_t*>(s.first.data()), s.first.size()), 8);
  if (!h) std::abort();
  auto made = conn::Connection::Server(s.sc, conn::Options(), *h);
  if (!made) std::abort();
  conn::Connection& c = **made;
  std::string first = s.first;
  c.Receive(wire::MutableBytes(reinterpret_cast<uint8_t*>(first.data()), first.size()));
  std::array<uint8_t, 1500> buf;
  uint64_t pn = 1;
  size_t at = 0;
  for (int round = 0; round < 64 && at + 3 <= size; ++round) {
    // Each chunk: a kind byte and a 2-byte length, then its bytes.
    uint8_t kind = data[at];
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    wire::Bytes chunk(data + at, len);
    at += len;
    std::array<uint8_t, 1500> d{};
    size_t n = 0;
    if (kind & 1) {
      n = ProtectedInitial(s, chunk, pn++, d);
    } else {
      n = std::min(chunk.size(), d.size());
      std::copy_n(chunk.data(), n, d.data());
    }
    if (n > 0) c.Receive(wire::MutableBytes(d.data(), n));
    while (c.Send(buf) > 0) {
    }
    if (kind & 2) c.HandleTimeout();
    if (!c.AddressValidated() && c.BytesSent() > 3 * c.BytesReceived()) std::abort();
  }
  return 0;
}
