// Hostile ECH configuration lists (from a DNS answer or a share link) and key set lists: none may
// crash, read out of bounds or hang, and what parses must hold together: each configuration's raw
// bytes, put in a list of their own, parse back to the same configuration, and a chosen one
// offers what this client has.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/crypto/hpke/hpke.h"
#include "transport/security/tls/ech.h"

namespace {

using namespace quarl::tls;
namespace hpke = quarl::crypto::hpke;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const ECHConfig& a, const ECHConfig& b) {
  if (a.extensions.size() != b.extensions.size()) return false;
  for (size_t i = 0; i < a.extensions.size(); ++i) {
    if (a.extensions[i].type != b.extensions[i].type ||
        a.extensions[i].data != b.extensions[i].data) {
      return false;
    }
  }
  return a.config_id == b.config_id && a.kem_id == b.kem_id && a.public_key == b.public_key &&
         a.cipher_suites == b.cipher_suites && a.maximum_name_length == b.maximum_name_length &&
         a.public_name == b.public_name && a.raw == b.raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto list = ParseECHConfigList(in);
  if (list) {
    for (const auto& c : *list) {
      Check(c.raw.size() >= 4 && c.raw[0] == 0xfe && c.raw[1] == 0x0d);
      std::vector<uint8_t> own;
      own.push_back(uint8_t(c.raw.size() >> 8));
      own.push_back(uint8_t(c.raw.size()));
      own.insert(own.end(), c.raw.begin(), c.raw.end());
      auto again = ParseECHConfigList(own);
      Check(again && again->size() == 1 && Same((*again)[0], c));
    }
  }

  auto choice = SelectECHConfig(in);
  Check(bool(choice) || !list || choice.error() == ErrNoSupportedECHConfig());
  if (choice) {
    Check(list.has_value());
    Check(ECHConfigUsable(choice->config));
    Check(hpke::KdfSupported(choice->suite.kdf_id) &&
          choice->suite.aead_id != hpke::kAeadExportOnly &&
          hpke::AeadSupported(choice->suite.aead_id));
  }

  auto keys = ConvertToECHKeys(in);
  if (keys) {
    size_t total = 0;
    for (const auto& k : *keys) total += 4 + k.private_key.size() + k.config.size();
    Check(total == size);
  }
  return 0;
}
