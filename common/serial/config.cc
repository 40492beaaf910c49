#include "common/serial/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/serial/serial.h"

namespace quarl::serial {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
      if (errno == EINTR) continue;
      return Err(errors::New(ErrnoText(errno)));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Err(errors::New(fmt::format("larger than {} bytes", limit)));
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

Result<kivo::TmConfig> ParseConfig(std::string_view data, std::string_view source) {
  kivo::TmConfig config;
  Error json_err = DecodeJson(data, &config);
  if (!json_err) return config;
  Error binary_err = DecodeBinary(data, &config);
  if (!binary_err) return config;
  return Err(errors::Wrap("failed to parse config {}: {}", source,
                          LooksLikeJson(data) ? json_err : binary_err));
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
  Fd file{::open(name.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return Err(
        errors::New(fmt::format("failed to read config file {}: {}", name, ErrnoText(errno))));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    return Err(
        errors::New(fmt::format("failed to read config file {}: {}", name, ErrnoText(errno))));
  }
  if (S_ISDIR(st.st_mode)) {
    return Err(
        errors::New(fmt::format("failed to read config file {}: {}", name, ErrnoText(EISDIR))));
  }
  auto data = ReadAll(file.fd);
  if (!data) return Err(errors::Wrap("failed to read config file {}: {}", name, data.error()));
  return ParseConfig(*data, fmt::format("file {}", name));
}

}  // namespace quarl::serial
