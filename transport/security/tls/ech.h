#pragma once

// Encrypted Client Hello configurations: the ECHConfigList a client is given (from its settings or
// a DNS lookup) and the choice of the configuration it can use, and the key set list a server is
// given (each private key with its configuration).
//
// ECHConfigList wire form (integers big-endian):
//   list:     2-byte length, then ECHConfigs filling exactly that length
//   config:   2-byte version, 2-byte length, contents of that length
//   contents (version 0xfe0d): 1-byte config id, 2-byte KEM id, public key <1..2^16-1>,
//             cipher suites <4..2^16-4> of (2-byte KDF id, 2-byte AEAD id), 1-byte maximum name
//             length, public name <1..255>, extensions <0..2^16-1> of (2-byte type, data
//             <0..2^16-1>)
// where <a..b> is a field with a 2-byte length (1-byte for the public name).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/crypto/hpke/hpke.h"
#include "common/errors/errors.h"

namespace quarl::tls {

inline constexpr uint16_t kECHConfigVersion = 0xfe0d;

struct ECHCipherSuite {
  uint16_t kdf_id = 0;
  uint16_t aead_id = 0;
  bool operator==(const ECHCipherSuite&) const = default;
};

struct ECHExtension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
  // A client that does not know a mandatory extension must not use the configuration.
  bool Mandatory() const { return (type & 0x8000) != 0; }
};

// One configuration of version 0xfe0d.
struct ECHConfig {
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::vector<uint8_t> public_key;
  std::vector<ECHCipherSuite> cipher_suites;
  uint8_t maximum_name_length = 0;
  std::string public_name;
  std::vector<ECHExtension> extensions;
  // The whole configuration as it came (version and length included): the hello's encryption is
  // bound to these bytes.
  std::vector<uint8_t> raw;
};

// "invalid ECH config list": the list or one of its configurations of a known version does not
// follow the wire form (cut short, lengths that do not add up, bytes left over, empty fields that
// must not be).
const Error& ErrMalformedECHConfigList();
// "no supported ECH config": the list holds no configuration this client can use.
const Error& ErrNoSupportedECHConfig();

// Every configuration of version 0xfe0d in the list, in order; configurations of other versions
// are skipped by their length.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> list);

struct ECHChoice {
  ECHConfig config;
  crypto::hpke::Suite suite;
};

// Whether a client may use this configuration: a KEM we have with a public key of its length, a
// public name that is a host name or an IPv4 address, and no mandatory extension (none is known
// here). The cipher suites are not looked at.
bool ECHConfigUsable(const ECHConfig& config);

// The first usable configuration of the list that offers a (KDF, AEAD) pair we have, with the
// first such pair in the configuration's order. A malformed list gives
// ErrMalformedECHConfigList(), a well-formed one without such a configuration
// ErrNoSupportedECHConfig().
Result<ECHChoice> SelectECHConfig(std::span<const uint8_t> list);

// One server key: an HPKE private key and the configuration that publishes its public key.
struct ECHKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
};

// "invalid ECH key set list length": an entry of the key set list whose lengths do not fit.
const Error& ErrECHKeySetLength();

// The key set list: entries one after another until the bytes are used up, each a 2-byte length
// and the private key, then a 2-byte length and the configuration. A length that runs past the
// end (or a lone trailing byte) gives ErrECHKeySetLength() and no keys; an empty list gives no
// keys and no error.
Result<std::vector<ECHKey>> ConvertToECHKeys(std::span<const uint8_t> key_set_list);

}  // namespace quarl::tls
