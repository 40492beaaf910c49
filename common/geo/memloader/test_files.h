#pragma once

// Byte builders for hand-made geo files in tests and benchmarks: protobuf wire pieces written out
// by hand, so that tests can also make files the schema's encoder never would.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::memloader::geotest {

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field.
inline std::string Bytes(uint32_t field, std::string_view payload) {
  return Varint(uint64_t(field) << 3 | 2) + Varint(payload.size()) + std::string(payload);
}

inline std::string VarintField(uint32_t field, uint64_t v) {
  return Varint(uint64_t(field) << 3) + Varint(v);
}

// kivo.common.geo.Domain: type 1, value 2, attribute 3 (key 1, bool_value 2).
inline std::string DomainMsg(int type, std::string_view value,
                             std::vector<std::string> attributes = {}) {
  std::string out;
  if (type != 0) out += VarintField(1, type);
  out += Bytes(2, value);
  for (const auto& a : attributes) out += Bytes(3, Bytes(1, a) + VarintField(2, 1));
  return out;
}

// kivo.common.geo.GeoSite with country_code first, then the domains.
inline std::string SiteEntry(std::string_view code, const std::vector<std::string>& domains) {
  std::string out = Bytes(1, code);
  for (const auto& d : domains) out += Bytes(2, d);
  return out;
}

// kivo.common.geo.CIDR and GeoIP.
inline std::string CidrMsg(std::string_view ip, uint32_t prefix) {
  return Bytes(1, ip) + VarintField(2, prefix);
}
inline std::string IPEntry(std::string_view code, const std::vector<std::string>& cidrs) {
  std::string out = Bytes(1, code);
  for (const auto& c : cidrs) out += Bytes(2, c);
  return out;
}

// A GeoSiteList or GeoIPList of the given entries.
inline std::string ListOf(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += Bytes(1, e);
  return out;
}

// A file under the system's temporary folder, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(std::string_view content, std::string_view suffix = ".dat") {
    static int counter = 0;
    path_ = "/tmp/kivo-geo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
            std::string(suffix);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A pipe holding `content` (up to the pipe's buffer) whose writer has gone, and the /dev/fd path
// that reaches it, as a shell's process substitution gives one.
class HeldPipe {
 public:
  explicit HeldPipe(std::string_view content) {
    int p[2];
    if (::pipe(p) != 0) return;
    if (::write(p[1], content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~HeldPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;
  std::string path() const { return "/dev/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace quarl::memloader::geotest
