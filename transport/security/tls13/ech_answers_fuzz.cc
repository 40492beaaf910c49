// The client handshake with an encrypted hello fed hostile server answers: segments of [level,
// length (2 bytes), bytes] handed to Provide until one fails. The answers reach the acceptance
// checks of the server hello and of a retry request, the second sealing after a retry, and the
// retry configurations of a refusal in the encrypted extensions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/hpke/hpke.h"
#include "transport/security/tls13/handshake.h"

using namespace quarl::tls13;
namespace hpke = quarl::crypto::hpke;

namespace {

// One configuration for a key derived from fixed bytes, public name "public.test".
std::vector<uint8_t> ConfigList() {
  std::vector<uint8_t> ikm(32, 0x42);
  auto pair = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, ikm);
  if (!pair) std::abort();
  const std::string name = "public.test";
  std::vector<uint8_t> c = {0x05, 0x00, 0x20, 0x00, 0x20};  // id, KEM, key length
  c.insert(c.end(), pair->public_key.begin(), pair->public_key.end());
  c.insert(c.end(), {0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x20});
  c.push_back(uint8_t(name.size()));
  c.insert(c.end(), name.begin(), name.end());
  c.insert(c.end(), {0x00, 0x00});
  std::vector<uint8_t> config = {0xfe, 0x0d, uint8_t(c.size() >> 8), uint8_t(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  std::vector<uint8_t> list = {uint8_t(config.size() >> 8), uint8_t(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<ClientConfig> config = [] {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "secret.test";
    c->insecure_skip_verify = true;
    c->alpn = {"h2", "http/1.1"};
    c->ech_config_list = ConfigList();
    c->random = [](std::span<uint8_t> out) { std::memset(out.data(), 7, out.size()); };
    // Fixed keys, so that a recorded flight stays valid across runs.
    c->key_for = [](uint16_t g) -> quarl::Result<std::shared_ptr<KeyExchange>> {
      return MakeKeyExchange(g, g == kX25519 ? std::string(32, '\x01') : std::string(32, '\x02'));
    };
    return c;
  }();
  ClientHandshake hs(config);
  if (hs.Start()) std::abort();  // the configuration is a good one
  size_t i = 0;
  while (i + 3 <= size) {
    Level level = Level(data[i] % 4);
    size_t len = std::min(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    std::string_view bytes(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    if (hs.Provide(level, bytes)) break;
    hs.Events().clear();
  }
  return 0;
}
