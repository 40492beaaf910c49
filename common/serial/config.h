#pragma once

// Loading the core's configuration (`kivo.TmConfig`) from a file or from standard input.

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "kivo/config.pb.h"

namespace quarl::serial {

// Files and standard input larger than this are refused rather than read into memory.
inline constexpr size_t kMaxConfigSize = 64 << 20;

// The configuration named by `path`:
//  - empty: the error "config file not set";
//  - "stdin": standard input read to its end, in the binary form (empty input is an empty
//    configuration);
//  - otherwise the file's content, decoded as JSON (after a UTF-8 byte-order mark, if any) and,
//    when that fails, as the binary form. The file is read through file::ReadFile: a regular
//    file or an anonymous pipe the process holds (`--config <(...)` gives /dev/fd/N), at most
//    kMaxConfigSize bytes; a directory, a named pipe or a device is refused.
// When both decodings fail the error given is the JSON one if the content looks like JSON (its
// first non-blank byte is "{", or it is blank), the binary one otherwise.
Result<kivo::TmConfig> LoadConfig(std::string_view path);

// The configuration in `data` by the rules for a file; `source` names it in errors.
Result<kivo::TmConfig> ParseConfig(std::string_view data, std::string_view source);

// Everything the descriptor gives until its end, at most `limit` bytes (more is an error).
Result<std::string> ReadAll(int fd, size_t limit = kMaxConfigSize);

}  // namespace quarl::serial
