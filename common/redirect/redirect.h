#pragma once

// Sends the process's standard error (crash reports, the plain logger) into a file and back.
// Process-wide; callers serialise these calls with the start and stop of the core.

#include "common/errors/errors.h"

#include <string>

namespace quarl::redirect {

// Makes `path` the process's standard error: the file is created when missing and truncated,
// with mode 0644, never through a symbolic link at its last component. On failure the half-made
// file is removed and standard error is left as it was.
Error RedirectStderr(const std::string& path);

// Closes the redirect file and puts back the standard error in place before the first redirect;
// does nothing without a redirect.
void CloseStderr();

}  // namespace quarl::redirect
