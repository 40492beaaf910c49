// The client handshake fed hostile server flights after a real ClientHello: segments of
// [level, length (2 bytes), bytes] handed to Provide until one fails; after a completed
// handshake, post-handshake messages and key updates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/security/tls13/handshake.h"

using namespace quarl::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<ClientConfig> config = [] {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "a.test";
    c->insecure_skip_verify = true;
    c->alpn = {"h2", "http/1.1"};
    c->sessions = std::make_shared<SessionCache>(4);
    c->session_key = "a.test";
    c->random = [](std::span<uint8_t> out) { std::memset(out.data(), 7, out.size()); };
    // Fixed keys, so that a recorded flight stays valid across runs.
    c->key_for = [](uint16_t g) -> quarl::Result<std::shared_ptr<KeyExchange>> {
      return MakeKeyExchange(g, g == kX25519 ? std::string(32, '\x01') : std::string(32, '\x02'));
    };
    return c;
  }();
  ClientHandshake hs(config);
  if (hs.Start()) return 0;
  size_t i = 0;
  while (i + 3 <= size) {
    Level level = Level(data[i] % 4);
    size_t len = std::min(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    std::string_view bytes(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    if (hs.Provide(level, bytes)) break;
    hs.Events().clear();
    if (hs.Done() && (data[0] & 0x80) != 0) hs.UpdateKeys(true);
  }
  return 0;
}
