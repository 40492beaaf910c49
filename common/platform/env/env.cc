/*
 * Looks a setting up in the environment under the name given, then under its normalised form,
 * before it falls back to a default.
 */
#include "common/platform/env/env.h"

#include <cstdlib>

namespace quarl::platform {

std::string NormalizeEnvName(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' ||
                           name.front() == '\r')) {
    name.remove_prefix(1);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' ||
                           name.back() == '\r')) {
    name.remove_suffix(1);
  }
  std::string out(name);
  for (char& c : out) {
    // Changes ASCII letters whatever the locale; other bytes stay, so "a-b" gives "A-B".
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c == '.') c = '_';
  }
  return out;
}

std::string EnvFlag::GetValue(const std::function<std::string()>& default_value) const {
  if (!name.empty()) {
    if (const char* v = std::getenv(name.c_str())) return v;
  }
  if (!alt_name.empty()) {
    if (const char* v = std::getenv(alt_name.c_str())) return v;
  }
  // Calling an empty std::function would throw, so without a default the result is the empty text.
  return default_value ? default_value() : std::string();
}

EnvFlag NewEnvFlag(std::string name) {
  // Computed before `name` is moved from.
  std::string alt = NormalizeEnvName(name);
  return EnvFlag{std::move(name), std::move(alt)};
}

}  // namespace quarl::platform
