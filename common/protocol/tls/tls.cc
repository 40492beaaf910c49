#include "common/protocol/tls/tls.h"

#include <cstdint>

namespace quarl::tls {
namespace {

const Error& ErrNotTLSHeader() {
  static const Error e = errors::New("not TLS header");
  return e;
}

const Error& ErrNotClientHello() {
  static const Error e = errors::New("not client hello");
  return e;
}

uint16_t U16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(b[at]) << 8) |
                               std::to_integer<uint16_t>(b[at + 1]));
}

// The server-name extension's body. Returns true when it decided the answer (in `*err`, no error
// meaning the name was taken); false when it holds no host name and the search goes on.
bool ReadServerName(std::span<const std::byte> body, SniffHeader* h, Error* err) {
  if (body.size() < 2 || U16(body, 0) != body.size() - 2) {
    *err = ErrNotClientHello();
    return true;
  }
  auto list = body.subspan(2);
  while (!list.empty()) {
    if (list.size() < 3) {
      *err = ErrNotClientHello();
      return true;
    }
    auto name_type = list[0];
    size_t len = U16(list, 1);
    list = list.subspan(3);
    if (list.size() < len) {
      *err = ErrNotClientHello();
      return true;
    }
    auto name = list.first(len);
    list = list.subspan(len);
    if (name_type != std::byte{0}) continue;
    for (auto c : name) {
      // A name cut short, its missing bytes left zero, shows up like this.
      if (std::to_integer<uint8_t>(c) <= 0x20) {
        *err = protocol::ErrProtoNeedMoreData();
        return true;
      }
    }
    if (!name.empty() && name.back() == std::byte{'.'}) {
      *err = ErrNotClientHello();
      return true;
    }
    h->domain.assign(reinterpret_cast<const char*>(name.data()), name.size());
    *err = Error();
    return true;
  }
  return false;
}

}  // namespace

Error ReadClientHello(std::span<const std::byte> d, SniffHeader* h) {
  // Type (1), length (3), version (2), random (32), then the session identifier's length.
  if (d.size() < 42) return protocol::ErrNoClue();
  size_t session_id_len = std::to_integer<size_t>(d[38]);
  // Too long a session identifier is not taken as proof of another protocol.
  if (session_id_len > 32 || d.size() < 39 + session_id_len) return protocol::ErrNoClue();
  auto r = d.subspan(39 + session_id_len);
  if (r.size() < 2) return protocol::ErrNoClue();

  size_t cipher_len = U16(r, 0);
  if (cipher_len % 2 == 1 || r.size() < 2 + cipher_len) return ErrNotClientHello();
  r = r.subspan(2 + cipher_len);

  if (r.empty()) return protocol::ErrNoClue();
  size_t compression_len = std::to_integer<size_t>(r[0]);
  if (r.size() < 1 + compression_len) return protocol::ErrNoClue();
  r = r.subspan(1 + compression_len);

  if (r.size() < 2) return ErrNotClientHello();
  if (U16(r, 0) != r.size() - 2) return ErrNotClientHello();
  r = r.subspan(2);

  while (!r.empty()) {
    if (r.size() < 4) return ErrNotClientHello();
    uint16_t type = U16(r, 0);
    size_t len = U16(r, 2);
    r = r.subspan(4);
    if (r.size() < len) return ErrNotClientHello();
    auto body = r.first(len);
    r = r.subspan(len);
    if (type != 0) continue;
    Error err;
    if (ReadServerName(body, h, &err)) return err;
  }
  return ErrNotTLSHeader();
}

Result<SniffHeader> SniffTLS(std::span<const std::byte> b) {
  if (b.size() < 5) return Err(protocol::ErrNoClue());
  if (b[0] != std::byte{0x16} || b[1] != std::byte{3}) return Err(ErrNotTLSHeader());
  size_t len = U16(b, 3);
  if (b.size() < 5 + len) return Err(protocol::ErrNoClue());
  SniffHeader h;
  if (auto err = ReadClientHello(b.subspan(5, len), &h)) return Err(std::move(err));
  return h;
}

}  // namespace quarl::tls
