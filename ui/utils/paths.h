#pragma once

// Every file and folder of the user interface, so that nothing else builds a path by hand. The
// two base folders are fixed for the run: <support> is $XDG_DATA_HOME/<app id> and <cache>
// $XDG_CACHE_HOME/<app id> (~/.local/share and ~/.cache when unset); <exe dir> holds the running
// kivo-desktop. Operations that create a folder block on the file system: callers run them on a
// blocking thread. Folders are created with mode 0700, as they hold logs and settings.

#include "common/errors/errors.h"

#include <string>
#include <string_view>

namespace corvane::utils {

// The application identifier under which the platform's folders are kept.
inline constexpr std::string_view kApplicationId = "com.halvorn.kivo";

class Paths {
 public:
  Paths(std::string support, std::string cache, std::string exe_dir);
  // From the environment (XDG folders) and /proc/self/exe.
  static Paths FromPlatform();

  const std::string& resourceDir() const { return support_; }
  const std::string& getCacheDir() const { return cache_; }
  std::string getDbPath() const;
  quarl::Result<std::string> getFenraLogDir() const;
  quarl::Result<std::string> getDebugFenraLogDir() const;
  quarl::Result<std::string> getTunnelLogDir() const;
  quarl::Result<std::string> getDebugTunnelLogDir() const;
  quarl::Result<std::string> getGeoDir() const;
  // <support>/geo/<sha-256 of the URL, lower-case hex>.
  quarl::Result<std::string> getGeoUrlPath(std::string_view url) const;
  quarl::Result<std::string> getClashRulesDir() const;
  quarl::Result<std::string> getClashRulesPath(std::string_view url) const;
  std::string getGeoIPPath() const;
  std::string getGeositePath() const;
  std::string getSimplifiedGeoIPPath() const;
  std::string getSimplifiedGeositePath() const;
  std::string configFilePath() const;
  // <cache>/<microseconds since the Unix epoch>, read from the core's wall clock.
  std::string tempFilePath() const;
  std::string dbVacuumDest() const;
  std::string getSoPath() const;
  std::string getWintunDir() const;

 private:
  quarl::Result<std::string> Dir(std::string_view name) const;

  std::string support_, cache_, exe_dir_;
};

// Creates `path` and its missing parents with mode 0700.
quarl::Error MakeDirs(const std::string& path);
// SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace corvane::utils
