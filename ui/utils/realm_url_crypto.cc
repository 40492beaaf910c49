#include "ui/utils/realm_url_crypto.h"

#include "ui/utils/encrypt.h"
#include "ui/utils/realm.h"

namespace corvane::utils {
namespace {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool isEncryptedRealmUrl(std::string_view text) {
  return text.starts_with(kEncryptedRealmUrlPrefix);
}

quarl::Result<std::string> encryptRealmUrl(std::string_view url, std::string_view password) {
  auto b64 = encryptToBase64(url, password);
  if (!b64) return quarl::Err(b64.error());
  return std::string(kEncryptedRealmUrlPrefix) + *b64;
}

quarl::Result<std::string> decryptRealmUrl(std::string_view text, std::string_view password) {
  if (!isEncryptedRealmUrl(text)) return std::string(text);
  auto plain = decryptFromBase64(text.substr(kEncryptedRealmUrlPrefix.size()), password);
  if (!plain) return quarl::Err(plain.error());
  if (!ValidUtf8(*plain)) {
    return quarl::Err(quarl::errors::New("decrypted realm URL is not UTF-8"));
  }
  if (!parseRealmAddr(*plain)) {
    return quarl::Err(quarl::errors::New("decrypted text is not a realm address"));
  }
  return plain;
}

}  // namespace corvane::utils
