/*
 * Hello mostly gives lengths rather than data, and Handshake turns them into bytes with constant
 * filler. Each length-prefixed block is built in a buffer of its own first, so that its size is
 * known when the prefix is written. The Put helpers only append, so the order of calls is the
 * order on the wire. Nothing checks ranges: an oversized length loses its high bits while the data
 * still goes in whole.
 */
#pragma once

// Builds ClientHello messages piece by piece for the sniffer's tests and benchmark.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::tls::testing {

using Bytes = std::vector<std::byte>;

inline void Put8(Bytes& b, size_t v) { b.push_back(static_cast<std::byte>(v & 0xff)); }
// High byte first; bits above the low 16 are dropped, so 0x12345 goes out as 23 45.
inline void Put16(Bytes& b, size_t v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
inline void PutText(Bytes& b, std::string_view s) {
  for (char c : s) b.push_back(static_cast<std::byte>(c));
}
inline void PutBytes(Bytes& b, std::span<const std::byte> s) {
  b.insert(b.end(), s.begin(), s.end());
}

struct Extension {
  uint16_t type;
  Bytes body;
};

// A server-name extension body listing these (name type, name) entries.
inline Bytes ServerNameBody(std::vector<std::pair<uint8_t, std::string_view>> entries) {
  Bytes list;
  for (auto& [type, name] : entries) {
    Put8(list, type);
    Put16(list, name.size());
    PutText(list, name);
  }
  Bytes body;
  Put16(body, list.size());
  PutBytes(body, list);
  return body;
}

inline Extension ServerName(std::string_view host) { return {0, ServerNameBody({{0, host}})}; }

// The defaults give a 132-byte body, 27 of them extensions: 136 bytes as a handshake message, 141
// as a record.
struct Hello {
  size_t session_id_len = 32;
  size_t cipher_suites_len = 2 * 16;
  size_t compression_len = 1;
  std::vector<Extension> extensions = {{10, Bytes(8, std::byte{1})}, ServerName("a.test")};
};

// The handshake message: type 1, 24-bit length, version, random, then the body.
inline Bytes Handshake(const Hello& h) {
  Bytes body;
  Put16(body, 0x0303);
  body.insert(body.end(), 32, std::byte{0x5a});
  Put8(body, h.session_id_len);
  body.insert(body.end(), h.session_id_len, std::byte{0x11});
  Put16(body, h.cipher_suites_len);
  body.insert(body.end(), h.cipher_suites_len, std::byte{0x13});
  Put8(body, h.compression_len);
  body.insert(body.end(), h.compression_len, std::byte{0});
  Bytes ext;
  for (auto& e : h.extensions) {
    Put16(ext, e.type);
    Put16(ext, e.body.size());
    PutBytes(ext, e.body);
  }
  Put16(body, ext.size());
  PutBytes(body, ext);
  Bytes msg;
  Put8(msg, 1);
  // The top byte of the 24-bit length; Put16 adds the rest, so 132 becomes 00 00 84.
  Put8(msg, body.size() >> 16);
  Put16(msg, body.size());
  PutBytes(msg, body);
  return msg;
}

// The handshake message in one TLS record.
inline Bytes Record(std::span<const std::byte> handshake) {
  Bytes r;
  Put8(r, 0x16);
  Put16(r, 0x0301);
  Put16(r, handshake.size());
  PutBytes(r, handshake);
  return r;
}

inline Bytes Record(const Hello& h) { return Record(Handshake(h)); }

}  // namespace quarl::tls::testing
