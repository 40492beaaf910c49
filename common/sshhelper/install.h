#pragma once

// Installing, configuring, updating and removing the three proxy server programs a user deploys:
// reru, the hysteria server and the own server build `kivo`. The installing is done by the
// programs' install scripts, which the server downloads from their publishers at the moment of the
// call. A script is never piped into a root shell as it arrives: it is downloaded into a private
// folder of the login's, its SHA-256 is compared with the hash configured beside its address, and
// only a script that matches runs, as root.
//
// Configurations hold passwords and keys: they are written 0600, or 0640 with the service's group
// when its unit runs as another user, so that the service can still read them.

#include "common/errors/errors.h"
#include "common/sshhelper/sshhelper.h"

#include <string>
#include <string_view>

namespace quarl::sshhelper {

// Where an install script comes from and the SHA-256 (hex) it must have.
struct InstallScript {
  std::string url;
  std::string sha256;
};

struct InstallScripts {
  InstallScript reru;
  InstallScript hysteria;
  InstallScript kivo;
};

// The built-in addresses (hashes are never built in: a script's publisher changes it at will),
// each overridable from the environment: KIVO_RERU_SCRIPT_URL, KIVO_RERU_SCRIPT_SHA256,
// KIVO_HYSTERIA_SCRIPT_URL, KIVO_HYSTERIA_SCRIPT_SHA256, KIVO_KIVO_SCRIPT_URL and
// KIVO_KIVO_SCRIPT_SHA256.
InstallScripts DefaultInstallScripts();

inline constexpr std::string_view kReruService = "reru";
inline constexpr std::string_view kHysteriaService = "hysteria-server.service";
inline constexpr std::string_view kKivoService = "kivo";
inline constexpr std::string_view kReruConfigPath = "/usr/local/etc/reru/config.json";
inline constexpr std::string_view kHysteriaConfigPath = "/etc/hysteria/config.yaml";
inline constexpr std::string_view kKivoConfigPath = "/usr/local/etc/kivo/config.json";

// A login name that the install scripts may be given: ^[a-z_][a-z0-9_-]{0,31}$.
bool ValidUserName(std::string_view user);

// Downloads the script with "curl -fsSL" into a private folder, checks its SHA-256 and runs it with
// bash under the sudo wrapper, `env` (NAME=value, may be empty) set for it through env(1) and
// `args` after it, every value quoted. The output is the script's, also on failure. Errors:
// "install script address not configured", "install script hash not configured", "failed to
// download install script: %w. Output: %s", "install script hash mismatch: got %s, want %s",
// the command's error.
CommandOutput RunInstallScript(Client& c, const InstallScript& script, std::string_view env,
                               const std::vector<std::string>& args);

// Writes `content` to `path` through a private folder and a sudo "mv": 0600, or, when the unit of
// `service` runs as a user other than root, 0640 with that unit's group (its Group, else its
// User's primary group). `service` empty: always 0600.
Error WriteConfig(Client& c, std::string_view content, std::string_view path,
                  std::string_view service);

Error InstallHysteria(Client& c, const InstallScripts& scripts, std::string_view user);
Error UpdateHysteriaConfig(Client& c, std::string_view yaml);
Error InstallReru(Client& c, const InstallScripts& scripts, std::string_view user);
Error UpdateReruConfig(Client& c, std::string_view json);
// Does nothing when `kivo` is found on the search path.
Error InstallKivo(Client& c, const InstallScripts& scripts, std::string_view user);
Error UninstallKivo(Client& c, const InstallScripts& scripts);
// Runs the script with "install -u" whether or not `kivo` is there.
Error UpdateKivo(Client& c, const InstallScripts& scripts, std::string_view user);

}  // namespace quarl::sshhelper
