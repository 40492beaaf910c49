#include "transport/security/tls13/hello.h"

#include <algorithm>

#include <openssl/rand.h>
#include "common/net/address.h"

namespace quarl::tls13 {

bool Reader::U8(uint8_t& v) {
  if (s_.size() < 1) return Fail();
  v = uint8_t(s_[0]);
  s_.remove_prefix(1);
  return true;
}
bool Reader::U16(uint16_t& v) {
  if (s_.size() < 2) return Fail();
  v = uint16_t(uint8_t(s_[0]) << 8 | uint8_t(s_[1]));
  s_.remove_prefix(2);
  return true;
}
bool Reader::U24(uint32_t& v) {
  if (s_.size() < 3) return Fail();
  v = uint32_t(uint8_t(s_[0])) << 16 | uint32_t(uint8_t(s_[1])) << 8 | uint8_t(s_[2]);
  s_.remove_prefix(3);
  return true;
}
bool Reader::U32(uint32_t& v) {
  uint16_t a = 0, b = 0;
  if (!U16(a) || !U16(b)) return false;
  v = uint32_t(a) << 16 | b;
  return true;
}
bool Reader::Bytes(size_t n, std::string_view& out) {
  if (s_.size() < n) return Fail();
  out = s_.substr(0, n);
  s_.remove_prefix(n);
  return true;
}
bool Reader::Vec8(std::string_view& out) {
  uint8_t n = 0;
  return U8(n) && Bytes(n, out);
}
bool Reader::Vec16(std::string_view& out) {
  uint16_t n = 0;
  return U16(n) && Bytes(n, out);
}
bool Reader::Vec24(std::string_view& out) {
  uint32_t n = 0;
  return U24(n) && Bytes(n, out);
}
bool Reader::Fail() {
  s_ = {};
  return false;
}

std::string EncodeList16(const std::vector<uint16_t>& v) {
  std::string out;
  Put16(out, uint16_t(v.size() * 2));
  for (uint16_t x : v) Put16(out, x);
  return out;
}

HelloTemplate DefaultHelloTemplate() {
  HelloTemplate s;
  s.cipher_suites = {kAes128GcmSha256, kChacha20Poly1305Sha256, kAes256GcmSha384};
  s.supported_groups = {kX25519, kSecp256r1, kSecp384r1};
  s.key_share_groups = {kX25519, kSecp256r1};
  s.signature_algorithms = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805,
                            0x0603, 0x0806, 0x0809, 0x080a, 0x080b};
  s.record_size_limit = 0x4001;
  s.extensions = {{kExtServerName}, {kExtSupportedGroups}, {kExtSignatureAlgorithms},
                  {kExtAlpn},       {kExtKeyShare},        {kExtSupportedVersions},
                  {kExtCookie},     {kExtPskModes},        {kExtRecordSizeLimit},
                  {kExtPadding},    {kExtPreSharedKey}};
  return s;
}

void ClientHello::Rebuild() {
  std::string body;
  Put16(body, legacy_version);
  body += random;
  Put8(body, uint8_t(session_id.size()));
  body += session_id;
  Put16(body, uint16_t(cipher_suites.size() * 2));
  for (uint16_t c : cipher_suites) Put16(body, c);
  Put8(body, uint8_t(compression_methods.size()));
  for (uint8_t c : compression_methods) Put8(body, c);
  std::string exts;
  for (const auto& e : extensions) {
    Put16(exts, e.type);
    Put16(exts, uint16_t(e.body.size()));
    exts += e.body;
  }
  Put16(body, uint16_t(exts.size()));
  body += exts;
  encoded_.clear();
  Put8(encoded_, 1);
  Put24(encoded_, uint32_t(body.size()));
  encoded_ += body;
}

Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

bool ClientHello::Remove(uint16_t type) {
  size_t before = extensions.size();
  std::erase_if(extensions, [type](const Extension& e) { return e.type == type; });
  return extensions.size() != before;
}

std::string ClientHello::X25519PrivateKey() const {
  const KeyExchange* k = Share(kX25519);
  return k ? k->PrivateRaw() : std::string();
}

const KeyExchange* ClientHello::Share(uint16_t group) const {
  for (const auto& k : key_shares) {
    if (k->Group() == group) return k.get();
  }
  return nullptr;
}

namespace {

uint16_t Grease(uint16_t v, std::vector<std::pair<uint16_t, uint16_t>>& map,
                const std::function<void(std::span<uint8_t>)>& random) {
  if (!IsGrease(v)) return v;
  for (const auto& [k, g] : map) {
    if (k == v) return g;
  }
  while (true) {
    uint8_t b = 0;
    random(std::span<uint8_t>(&b, 1));
    uint16_t g = uint16_t((b & 0xf0) | 0x0a);
    g = uint16_t(g << 8 | g);
    bool used = false;
    for (const auto& [k, x] : map) used = used || x == g;
    if (used && map.size() < 16) continue;
    map.emplace_back(v, g);
    return g;
  }
}

std::vector<uint16_t> Map(const std::vector<uint16_t>& v,
                          std::vector<std::pair<uint16_t, uint16_t>>& map,
                          const std::function<void(std::span<uint8_t>)>& random) {
  std::vector<uint16_t> out;
  out.reserve(v.size());
  for (uint16_t x : v) out.push_back(Grease(x, map, random));
  return out;
}

}  // namespace

Result<ClientHello> BuildHello(const HelloTemplate& tmpl, const HelloParams& params,
                               std::vector<std::pair<uint16_t, uint16_t>>& grease) {
  std::function<void(std::span<uint8_t>)> random = params.random;
  if (!random) random = [](std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); };
  ClientHello h;
  h.legacy_version = tmpl.legacy_version;
  h.random.resize(32);
  random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.random.data()), 32));
  if (tmpl.compat_session_id) {
    h.session_id.resize(32);
    random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.session_id.data()), 32));
  }
  h.cipher_suites = Map(tmpl.cipher_suites, grease, random);
  h.compression_methods = tmpl.compression_methods;

  bool is_ip =
      !params.server_name.empty() && net::ParseIPFromString(params.server_name).IP().size() > 0;
  int padding_at = -1;
  bool psk = false;
  for (const auto& es : tmpl.extensions) {
    uint16_t type = Grease(es.type, grease, random);
    if (es.body) {
      h.extensions.push_back({type, *es.body});
      continue;
    }
    std::string b;
    if (IsGrease(type)) {
      h.extensions.push_back({type, {}});
      continue;
    }
    switch (type) {
      case kExtServerName: {
        if (params.server_name.empty() || is_ip) continue;
        std::string entry;
        Put8(entry, 0);
        Put16(entry, uint16_t(params.server_name.size()));
        entry += params.server_name;
        Put16(b, uint16_t(entry.size()));
        b += entry;
        break;
      }
      case kExtSupportedGroups:
        b = EncodeList16(Map(tmpl.supported_groups, grease, random));
        break;
      case kExtSignatureAlgorithms:
      case kExtSignatureAlgorithmsCert:
        b = EncodeList16(Map(tmpl.signature_algorithms, grease, random));
        break;
      case kExtAlpn: {
        if (params.alpn.empty()) continue;
        std::string list;
        for (const auto& p : params.alpn) {
          if (p.empty() || p.size() > 255) continue;
          Put8(list, uint8_t(p.size()));
          list += p;
        }
        if (list.empty()) continue;
        Put16(b, uint16_t(list.size()));
        b += list;
        break;
      }
      case kExtPadding:
        padding_at = int(h.extensions.size());
        continue;
      case kExtRecordSizeLimit:
        if (tmpl.record_size_limit == 0) continue;
        Put16(b, tmpl.record_size_limit);
        break;
      case kExtSupportedVersions: {
        auto v = Map(tmpl.supported_versions, grease, random);
        Put8(b, uint8_t(v.size() * 2));
        for (uint16_t x : v) Put16(b, x);
        break;
      }
      case kExtCookie:
        if (params.cookie.empty()) continue;
        Put16(b, uint16_t(params.cookie.size()));
        b += params.cookie;
        break;
      case kExtQuicTransportParameters:
        if (!params.quic_transport_parameters) continue;
        b = *params.quic_transport_parameters;
        break;
      case kExtPskModes:
        Put8(b, uint8_t(tmpl.psk_modes.size()));
        for (uint8_t m : tmpl.psk_modes) Put8(b, m);
        break;
      case kExtKeyShare: {
        std::string list;
        for (uint16_t g0 : tmpl.key_share_groups) {
          uint16_t g = Grease(g0, grease, random);
          Put16(list, g);
          if (IsGrease(g)) {
            Put16(list, 1);
            Put8(list, 0);
            continue;
          }
          std::shared_ptr<KeyExchange> k;
          if (params.key_for) {
            QUARL_ASSIGN_OR_RETURN(k, params.key_for(g));
          }
          if (!k) {
            QUARL_ASSIGN_OR_RETURN(k, MakeKeyExchange(g));
          }
          Put16(list, uint16_t(k->Public().size()));
          list += k->Public();
          h.key_shares.push_back(std::move(k));
        }
        Put16(b, uint16_t(list.size()));
        b += list;
        break;
      }
      case kExtPreSharedKey: {
        if (!params.psk) continue;
        psk = true;
        std::string ids;
        Put16(ids, uint16_t(params.psk->identity.size()));
        ids += params.psk->identity;
        Put32(ids, params.psk->obfuscated_age);
        Put16(b, uint16_t(ids.size()));
        b += ids;
        std::string binders;
        Put8(binders, uint8_t(params.psk->binder_len));
        binders.append(params.psk->binder_len, '\0');
        Put16(b, uint16_t(binders.size()));
        b += binders;
        break;
      }
      case kExtEchGrease: {
        // An outer hello for HPKE X25519/HKDF-SHA256/AES-128-GCM with a random config id, a
        // random encapsulated key and a payload of one of the sizes a padded inner hello takes.
        uint8_t r[2];
        random(r);
        Put8(b, 0);
        Put16(b, 0x0001);
        Put16(b, 0x0001);
        Put8(b, r[0]);
        std::string enc(32, '\0');
        random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(enc.data()), enc.size()));
        Put16(b, 32);
        b += enc;
        std::string payload(144 + 32 * (r[1] % 4), '\0');
        random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()));
        Put16(b, uint16_t(payload.size()));
        b += payload;
        break;
      }
      default:
        return Err(errors::New(
            fmt::format("tls: extension 0x{:04x} needs a body in the hello template", type)));
    }
    h.extensions.push_back({type, std::move(b)});
  }
  if (tmpl.shuffle_extensions) {
    std::vector<size_t> movable;
    for (size_t i = 0; i < h.extensions.size(); ++i) {
      uint16_t t = h.extensions[i].type;
      if (!IsGrease(t) && t != kExtPreSharedKey) movable.push_back(i);
    }
    for (size_t k = movable.size(); k > 1; --k) {
      uint8_t r[4];
      random(r);
      uint32_t x = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
      std::swap(h.extensions[movable[k - 1]], h.extensions[movable[x % k]]);
    }
  }
  // The pre-shared key extension must come last.
  if (psk && h.extensions.back().type != kExtPreSharedKey) {
    auto it = std::find_if(h.extensions.begin(), h.extensions.end(),
                           [](const Extension& e) { return e.type == kExtPreSharedKey; });
    int at = int(it - h.extensions.begin());
    Extension e = std::move(*it);
    h.extensions.erase(it);
    if (padding_at > at) --padding_at;
    h.extensions.push_back(std::move(e));
  }
  h.Rebuild();
  if (padding_at >= 0 && tmpl.pad_to_512) {
    size_t len = h.Encoded().size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      pad = pad >= 5 ? pad - 4 : 1;
      h.extensions.insert(h.extensions.begin() + padding_at,
                          Extension{kExtPadding, std::string(pad, '\0')});
      h.Rebuild();
    }
  }
  return h;
}

}  // namespace quarl::tls13
