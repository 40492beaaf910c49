#include "ui/utils/paths.h"

#include "common/clock/clock.h"
#include "common/log/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace corvane::utils {

Paths::Paths(std::string support, std::string cache, std::string exe_dir)
    : support_(std::move(support)), cache_(std::move(cache)), exe_dir_(std::move(exe_dir)) {}

Paths Paths::FromPlatform() {
  auto base = [](const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    // The XDG rules ignore a relative value.
    if (v != nullptr && v[0] == '/') return std::string(v);
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + fallback;
  };
  std::string exe_dir;
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    exe_dir.assign(buf.data(), static_cast<size_t>(n));
    exe_dir = exe_dir.substr(0, exe_dir.rfind('/'));
  }
  const std::string id(kApplicationId);
  return Paths(base("XDG_DATA_HOME", "/.local/share") + "/" + id,
               base("XDG_CACHE_HOME", "/.cache") + "/" + id, exe_dir);
}

quarl::Error MakeDirs(const std::string& path) {
  if (path.empty()) return quarl::errors::New("empty path");
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return quarl::errors::New(fmt::format("cannot create {}: {}", prefix, std::strerror(errno)));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return quarl::errors::New(fmt::format("{} is not a directory", path));
  }
  return {};
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

quarl::Result<std::string> Paths::Dir(std::string_view name) const {
  std::string dir = support_ + "/" + std::string(name);
  if (auto err = MakeDirs(dir)) return quarl::Err(err);
  return dir;
}

std::string Paths::getDbPath() const { return support_ + "/quarl_database.sqlite"; }
quarl::Result<std::string> Paths::getFenraLogDir() const { return Dir("fenra_logs"); }
quarl::Result<std::string> Paths::getDebugFenraLogDir() const { return Dir("debug_fenra_logs"); }
quarl::Result<std::string> Paths::getTunnelLogDir() const { return Dir("tunnel_logs"); }
quarl::Result<std::string> Paths::getDebugTunnelLogDir() const { return Dir("debug_tunnel_logs"); }
quarl::Result<std::string> Paths::getGeoDir() const { return Dir("geo"); }
quarl::Result<std::string> Paths::getGeoUrlPath(std::string_view url) const {
  auto dir = getGeoDir();
  if (!dir) return dir;
  return *dir + "/" + Sha256Hex(url);
}
quarl::Result<std::string> Paths::getClashRulesDir() const { return Dir("clash_rules"); }
quarl::Result<std::string> Paths::getClashRulesPath(std::string_view url) const {
  auto dir = getClashRulesDir();
  if (!dir) return dir;
  return *dir + "/" + Sha256Hex(url);
}
std::string Paths::getGeoIPPath() const { return support_ + "/geoip.dat"; }
std::string Paths::getGeositePath() const { return support_ + "/geosite.dat"; }
std::string Paths::getSimplifiedGeoIPPath() const { return support_ + "/geoip_simplified.dat"; }
std::string Paths::getSimplifiedGeositePath() const { return support_ + "/geosite_simplified.dat"; }
std::string Paths::configFilePath() const { return support_ + "/config"; }
std::string Paths::tempFilePath() const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      quarl::clock::WallNow().time_since_epoch())
                      .count();
  return cache_ + "/" + std::to_string(us);
}
std::string Paths::dbVacuumDest() const { return cache_ + "/quarl_database_backup.db"; }
std::string Paths::getSoPath() const {
  std::string path = exe_dir_ + "/data/fenra_assets/packages/tm_linux/assets/quarl.so";
  quarl::log::Debug("pathToLib: " + path);
  return path;
}
std::string Paths::getWintunDir() const {
  return exe_dir_ + "/data/fenra_assets/packages/tm_windows/assets";
}

}  // namespace corvane::utils
