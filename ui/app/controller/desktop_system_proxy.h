#pragma once

// The controller's desktop proxy on Linux: `LinuxSystemProxy` on a thread of its own. Setting and
// removing run a dozen gsettings and kwriteconfig5 programs, a few hundred milliseconds; on the
// shared blocking thread a Start pressed right after a Disconnect waited for the removal before
// its configuration could be written. One thread keeps them in the order they were asked for, so
// a removal still running is followed, not overtaken, by the next start's setting.

#include "ui/app/controller/quarl_controller.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"

#include <string>

namespace corvane::controller {

class DesktopSystemProxy final : public SystemProxy {
 public:
  // `script_dir`: where the environment script goes (`utils::ProxyEnvScriptDir`).
  DesktopSystemProxy(runtime::CommandRunner& runner, std::string script_dir)
      : runner_(runner), script_dir_(std::move(script_dir)) {}

  runtime::Task<quarl::Error> setSystemProxy(kivo::sysproxy::SysProxyConfig config) override;
  runtime::Task<quarl::Error> removeSystemProxy() override;

 private:
  runtime::CommandRunner& runner_;
  std::string script_dir_;
  // Last: it goes first, running what it was given before its thread is joined.
  runtime::JobThread worker_{"system-proxy"};
};

}  // namespace corvane::controller
