#pragma once

// The controller's desktop proxy on Linux: `LinuxSystemProxy` on a blocking thread.

#include "ui/app/controller/quarl_controller.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"

#include <string>

namespace corvane::controller {

class DesktopSystemProxy final : public SystemProxy {
 public:
  // `script_dir`: where the environment script goes (`utils::ProxyEnvScriptDir`).
  DesktopSystemProxy(runtime::CommandRunner& runner, runtime::BlockingPool& blocking,
                     std::string script_dir)
      : runner_(runner), blocking_(blocking), script_dir_(std::move(script_dir)) {}

  runtime::Task<quarl::Error> setSystemProxy(kivo::sysproxy::SysProxyConfig config) override;
  runtime::Task<quarl::Error> removeSystemProxy() override;

 private:
  runtime::CommandRunner& runner_;
  runtime::BlockingPool& blocking_;
  std::string script_dir_;
};

}  // namespace corvane::controller
