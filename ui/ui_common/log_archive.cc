#include "ui/ui_common/log_archive.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>
#include <zlib.h>

#include <cstdint>

namespace corvane::ui_common {

namespace {

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// Raw deflate (no zlib header), as ZIP's method 8 wants it.
bool Deflate(const std::string& in, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out.resize(deflateBound(&z, in.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

quarl::Result<std::string> ZipFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  uint16_t count = 0;
  for (const auto& [name, data] : files) {
    if (name.size() > 0xffff || data.size() > 0xffffffffu || count == 0xffff) {
      return quarl::Err(quarl::errors::New("Failed to encode zip archive"));
    }
    std::string packed;
    if (!Deflate(data, packed))
      return quarl::Err(quarl::errors::New("Failed to encode zip archive"));
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& h, bool is_central) {
      Put32(h, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) Put16(h, 20);  // made by
      Put16(h, 20);                  // needed
      Put16(h, 0x0800);              // UTF-8 names
      Put16(h, 8);                   // deflate
      Put16(h, 0);                   // time
      Put16(h, 0x21);                // date: 1980-01-01
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(packed.size()));
      Put32(h, static_cast<uint32_t>(data.size()));
      Put16(h, static_cast<uint32_t>(name.size()));
      Put16(h, 0);  // extra
      if (is_central) {
        Put16(h, 0);  // comment
        Put16(h, 0);  // disk
        Put16(h, 0);  // internal attributes
        Put32(h, 0);  // external attributes
        Put32(h, offset);
      }
      h += name;
    };
    header(out, false);
    out += packed;
    header(central, true);
    ++count;
  }
  if (out.size() > 0xffffffffu)
    return quarl::Err(quarl::errors::New("Failed to encode zip archive"));
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_at);
  Put16(out, 0);
  return out;
}

std::string Base64UrlEncode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? n : 0);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string FirstUtf16Units(const std::string& utf8, size_t units) {
  size_t i = 0, used = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i = std::min(utf8.size(), i + len);
  }
  return utf8.substr(0, i);
}

std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string out = text;
  // Private keys in PEM form, whole.
  static const re2::RE2 kPem(
      R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)");
  re2::RE2::GlobalReplace(&out, kPem, "***");
  // Share links: what stands between "scheme://" and "@" is a credential; a link without "@"
  // (vmess://, a Base64 ss:// body) carries them inside its body.
  static const re2::RE2 kUserInfo(
      R"(((?i:ss|ssr|vmess|vless|trojan|hysteria|hysteria2|hy2|tuic|anytls|socks|socks4|socks5|http|https|wireguard|wg|naive\+https)://)[^\s/@"'<>]+@)");
  re2::RE2::GlobalReplace(&out, kUserInfo, "\\1***@");
  static const re2::RE2 kOpaqueLink(R"(((?i:vmess|ssr)://)[A-Za-z0-9+/=_-]{8,})");
  re2::RE2::GlobalReplace(&out, kOpaqueLink, "\\1***");
  static const re2::RE2 kBase64Ss(R"(((?i:ss)://)([A-Za-z0-9+/=_-]{12,})([#\s"']|$))");
  re2::RE2::GlobalReplace(&out, kBase64Ss, "\\1***\\3");
  // A credential after its scheme word, before the named values read the word as the value.
  static const re2::RE2 kBearer(R"(((?i:bearer|basic)\s+)[A-Za-z0-9._~+/=-]{8,})");
  re2::RE2::GlobalReplace(&out, kBearer, "\\1***");
  // Named values: password=..., "token": "...", private_key: ..., psk ...
  static const re2::RE2 kNamed(
      R"(((?i:password|passwd|passphrase|pwd|secret|token|access_?token|refresh_?token|api_?key|private_?key|privatekey|pre_?shared_?key|psk|sudo_?password|ssh_?key|auth|authorization|uuid|obfs_?password)["']?\s*[:=]\s*["']?)([^"'\s,;&}\]]+))");
  re2::RE2::GlobalReplace(&out, kNamed, "\\1***");
  for (const auto& s : secrets) {
    if (s.size() < 3) continue;  // a shorter secret would blank ordinary text
    size_t at = 0;
    while ((at = out.find(s, at)) != std::string::npos) {
      out.replace(at, s.size(), "***");
      at += 3;
    }
  }
  return out;
}

}  // namespace corvane::ui_common
