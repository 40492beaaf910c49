#include "ui/utils/realm_url_crypto.h"

#include "common/strings/strings.h"
#include "ui/utils/encrypt.h"
#include "ui/utils/realm.h"

namespace corvane::utils {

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
  if (!quarl::strings::ValidUtf8(*plain)) {
    return quarl::Err(quarl::errors::New("decrypted realm URL is not UTF-8"));
  }
  if (!parseRealmAddr(*plain)) {
    return quarl::Err(quarl::errors::New("decrypted text is not a realm address"));
  }
  return plain;
}

}  // namespace corvane::utils
