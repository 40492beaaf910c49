#pragma once

// Settings read from the process environment.

#include <functional>
#include <string>
#include <string_view>

namespace quarl::platform {

// Trimmed, upper case, every "." turned into "_": "quarl.buf.readv" -> "QUARL_BUF_READV".
std::string NormalizeEnvName(std::string_view name);

struct EnvFlag {
  std::string name;
  std::string alt_name;  // usually NormalizeEnvName(name)

  // The value of `name` when it is set (also to the empty text), else that of `alt_name` when it
  // is set, else what `default_value` gives.
  std::string GetValue(const std::function<std::string()>& default_value) const;
};

// The flag of `name` with its normalised name as the alternative.
EnvFlag NewEnvFlag(std::string name);

}  // namespace quarl::platform
