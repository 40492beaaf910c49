/*
 * Turns a path into a parsed configuration, with errors that name the source. LoadConfig picks the
 * input: standard input goes through ReadAll and is decoded as binary only, while a file goes on
 * to ParseConfig, which tries JSON first and binary second. The input is held whole in memory
 * before decoding starts, which is why both readers are given a size limit.
 */
#include "common/serial/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/file/file.h"
#include "common/serial/serial.h"

namespace quarl::serial {

namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

bool LooksLikeJson(std::string_view data) {
  for (char c : data) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return true;
}

}  // namespace

Result<std::string> ReadAll(int fd, size_t limit) {
  std::string out;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return Err(errors::New(std::strerror(errno)));
    }
    if (n == 0) return out;
    // Checked before the append, so `out` never grows beyond the limit; exactly `limit` bytes are
    // still accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Err(errors::New(fmt::format("larger than {} bytes", limit)));
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

Result<kivo::TmConfig> ParseConfig(std::string_view data, std::string_view source) {
  kivo::TmConfig config;
  // Editors on some systems start a UTF-8 file with a byte-order mark; the binary form never
  // starts with one (0xef is an invalid wire type).
  std::string_view json = data;
  if (json.starts_with(kByteOrderMark)) json.remove_prefix(kByteOrderMark.size());
  Error json_err = DecodeJson(json, &config);
  if (!json_err) return config;
  // The binary attempt gets the original bytes, not the view with the mark removed.
  Error binary_err = DecodeBinary(data, &config);
  if (!binary_err) return config;
  return Err(errors::Wrap("failed to parse config {}: {}", source,
                          LooksLikeJson(json) ? json_err : binary_err));
}

Result<kivo::TmConfig> LoadConfig(std::string_view path) {
  if (path.empty()) return Err(errors::New("config file not set"));
  if (path == "stdin") {
    auto data = ReadAll(STDIN_FILENO);
    if (!data) return Err(errors::Wrap("failed to read config from stdin: {}", data.error()));
    kivo::TmConfig config;
    if (Error err = DecodeBinary(*data, &config)) {
      return Err(errors::Wrap("failed to parse config from stdin: {}", err));
    }
    return config;
  }
  std::string name(path);
  std::string quoted = file::QuotePath(name);
  auto data = file::ReadFile(name, kMaxConfigSize);
  if (!data) return Err(errors::Wrap("failed to read config file {}: {}", quoted, data.error()));
  return ParseConfig(*data, fmt::format("file {}", quoted));
}

}  // namespace quarl::serial
