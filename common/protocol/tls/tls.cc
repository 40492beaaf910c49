#include "common/protocol/tls/tls.h"

#include <cstdint>

namespace quarl::tls {

const Error& ErrNotClientHello() {
  static const Error e = errors::New("not client hello");
  return e;
}

const Error& ErrNotTLSHeader() {
  static const Error e = errors::New("not TLS header");
  return e;
}

namespace {

uint16_t U16(std::span<const std::byte> b) {
  return uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1]));
}

}  // namespace

Error ReadClientHello(std::span<const std::byte> d, SniffHeader* h) {
  if (d.size() < 42) return protocol::ErrNoClue();
  size_t sid = size_t(d[38]);
  if (sid > 32 || d.size() < 39 + sid) return protocol::ErrNoClue();
  auto r = d.subspan(39 + sid);
  if (r.size() < 2) return protocol::ErrNoClue();
  size_t suites = U16(r);
  if (suites % 2 != 0 || r.size() < 2 + suites) return ErrNotClientHello();
  r = r.subspan(2 + suites);
  if (r.empty()) return protocol::ErrNoClue();
  size_t methods = size_t(r[0]);
  if (r.size() < 1 + methods) return protocol::ErrNoClue();
  r = r.subspan(1 + methods);
  if (r.size() < 2) return ErrNotClientHello();
  if (U16(r) != r.size() - 2) return ErrNotClientHello();
  r = r.subspan(2);
  while (!r.empty()) {
    if (r.size() < 4) return ErrNotClientHello();
    uint16_t type = U16(r);
    size_t len = U16(r.subspan(2));
    r = r.subspan(4);
    if (r.size() < len) return ErrNotClientHello();
    auto body = r.first(len);
    r = r.subspan(len);
    if (type != 0) continue;
    if (body.size() < 2 || U16(body) != body.size() - 2) return ErrNotClientHello();
    auto list = body.subspan(2);
    while (!list.empty()) {
      if (list.size() < 3) return ErrNotClientHello();
      auto name_type = list[0];
      size_t name_len = U16(list.subspan(1));
      list = list.subspan(3);
      if (list.size() < name_len) return ErrNotClientHello();
      auto name = list.first(name_len);
      list = list.subspan(name_len);
      if (name_type != std::byte{0}) continue;
      for (std::byte c : name) {
        if (uint8_t(c) <= 0x20) return protocol::ErrProtoNeedMoreData();
      }
      if (!name.empty() && name.back() == std::byte{'.'}) return ErrNotClientHello();
      h->domain.assign(reinterpret_cast<const char*>(name.data()), name.size());
      return {};
    }
  }
  return ErrNotTLSHeader();
}

}  // namespace quarl::tls
