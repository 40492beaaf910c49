#pragma once

// Realm addresses published in the account's device list, optionally under a password the owner
// shares by other means: "kvrealm1:" followed by `encryptToBase64` of the address. The prefix is
// the only marker; the password is never stored with it.

#include "common/errors/errors.h"

#include <string>
#include <string_view>

namespace corvane::utils {

inline constexpr std::string_view kEncryptedRealmUrlPrefix = "kvrealm1:";

// Whether `text` starts with the prefix (case-sensitive, no leading blanks).
bool isEncryptedRealmUrl(std::string_view text);

// A new encrypted form of `url` (fresh salt and vector: two calls differ).
quarl::Result<std::string> encryptRealmUrl(std::string_view url, std::string_view password);

// The address inside an encrypted realm URL; text without the prefix comes back unchanged.
// Fails on malformed Base64, a short or undecryptable container, and on a result that is not
// UTF-8 or not a realm address: the container has no integrity check, so a wrong password that
// passes the padding check yields garbage, and garbage is never handed on as an address.
// Blocks for the key chain (milliseconds).
quarl::Result<std::string> decryptRealmUrl(std::string_view text, std::string_view password);

}  // namespace corvane::utils
