#pragma once

// Replacing a file that another process reads: the bytes go to a new file in the same folder,
// which is then renamed over the old one, so a reader sees the old file or the new one and never a
// part. The new file is made with the given mode (0600 by default: these files hold proxy ports
// and node secrets) and never through a symbolic link: a link planted at the temporary name makes
// the write fail, and the rename replaces a link at the final name instead of writing through it.

#include "common/errors/errors.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace corvane::utils {

// Writes `bytes` to `dir`/`name` as described above. The temporary file is named by the time in
// milliseconds since the epoch followed by ".tmp"; a name already taken gets a counter. The old
// file stays as it was when a step fails.
quarl::Error AtomicWriteFile(const std::string& dir, std::string_view name, std::string_view bytes,
                             mode_t mode = 0600);

// The core's configuration file "config" in `dir`.
inline quarl::Error atomicWriteToFile(const std::string& dir, std::string_view bytes) {
  return AtomicWriteFile(dir, "config", bytes);
}

}  // namespace corvane::utils
