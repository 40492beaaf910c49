#pragma once

// What the log upload sends: log files in one standard ZIP archive (deflated entries), in
// URL-safe Base64, after the secrets in them are replaced by "***".

#include "common/errors/errors.h"

#include <string>
#include <utility>
#include <vector>

namespace corvane::ui_common {

// One entry per (name, bytes); fails with "Failed to encode zip archive".
quarl::Result<std::string> ZipFiles(const std::vector<std::pair<std::string, std::string>>& files);
// Base64 with "-" and "_" for "+" and "/", padded.
std::string Base64UrlEncode(const std::string& bytes);
// Lowercase hex HMAC-SHA256 of `data` under `key`.
std::string HmacSha256Hex(const std::string& key, const std::string& data);
// The UTF-8 bytes of the first `units` UTF-16 code units of `utf8` (a pair that would be split is
// left out).
std::string FirstUtf16Units(const std::string& utf8, size_t units);

// Passwords, keys, tokens, private keys, share links with credentials and the given secrets (the
// remembered sudo password) appear as "***".
std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets = {});

}  // namespace corvane::ui_common
