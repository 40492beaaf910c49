#include "ui/app/controller/desktop_system_proxy.h"

#include "ui/utils/linux_system_proxy.h"

namespace corvane::controller {

runtime::Task<quarl::Error> DesktopSystemProxy::setSystemProxy(
    kivo::sysproxy::SysProxyConfig config) {
  runtime::CommandRunner* runner = &runner_;
  std::string dir = script_dir_;
  auto set = [runner, dir, config = std::move(config)] {
    return utils::LinuxSystemProxy(*runner, dir).setSystemProxy(config);
  };
  co_return co_await worker_.Run(std::move(set));
}

runtime::Task<quarl::Error> DesktopSystemProxy::removeSystemProxy() {
  runtime::CommandRunner* runner = &runner_;
  std::string dir = script_dir_;
  auto unset = [runner, dir] { return utils::LinuxSystemProxy(*runner, dir).unsetSystemProxy(); };
  co_return co_await worker_.Run(std::move(unset));
}

}  // namespace corvane::controller
