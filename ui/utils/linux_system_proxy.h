#pragma once

// Points the desktop at the core's local proxy ports and takes that back: the GNOME proxy
// settings through `gsettings`, a script of proxy environment variables the user may source, and
// the KDE settings through `kwriteconfig5` when it is installed. Each of the three catches its own
// failure (printed on standard output) so the next one still runs; a command that runs and fails
// (a key this desktop lacks) is not noticed.
//
// Blocking (child processes): run on a blocking thread.

#include "common/errors/errors.h"
#include "kivo/sysproxy/sysproxy.pb.h"
#include "ui/runtime/command_runner.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane::utils {

inline constexpr std::string_view kProxyEnvScript = "kivo_proxy_env.sh";
inline constexpr std::string_view kEnvBypass =
    "localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
inline constexpr std::string_view kGnomeBypass =
    "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']";

// The folder of the environment script: `$XDG_RUNTIME_DIR` (private to the user) when it is set
// to an absolute path, else `config_dir`. A shared folder such as /tmp would let another user
// plant the file.
std::string ProxyEnvScriptDir(const std::string& config_dir);

// The script's text for a configuration, or the one that unsets every variable.
std::string ProxyEnvScript(const kivo::sysproxy::SysProxyConfig& config);
std::string ProxyEnvUnsetScript();

class LinuxSystemProxy {
 public:
  using Print = std::function<void(const std::string& line)>;
  // `print` defaults to standard output.
  LinuxSystemProxy(runtime::CommandRunner& runner, std::string script_dir, Print print = {});

  quarl::Error setSystemProxy(const kivo::sysproxy::SysProxyConfig& config);
  quarl::Error unsetSystemProxy();

 private:
  quarl::Error Gnome(const kivo::sysproxy::SysProxyConfig& config);
  quarl::Error Kde(const kivo::sysproxy::SysProxyConfig* config);
  quarl::Error Run(std::vector<std::string> argv);

  runtime::CommandRunner& runner_;
  std::string script_dir_;
  Print print_;
};

}  // namespace corvane::utils
