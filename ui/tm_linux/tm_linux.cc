#include "ui/tm_linux/tm_linux.h"

#include "kivo/config.pb.h"
#include "ui/tm_linux/bindings.h"
#include "ui/tm_linux/tm_linux_isolate.h"
#include "ui/tm_linux/tm_linux_process.h"
#include "ui/utils/system.h"

#include <filesystem>

#include <fmt/format.h>

namespace corvane::tm_linux {

std::string getSoPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string path =
      (exe.parent_path() / "data/fenra_assets/packages/tm_linux/assets/quarl.so").string();
  fmt::print("pathToLib: {}\n", path);
  return path;
}

TmLinux::TmLinux(runtime::Loop& loop, std::string so_path)
    : TmLinux(loop, TmLinuxOptions{std::move(so_path), {}}) {}

TmLinux::TmLinux(runtime::Loop& loop, TmLinuxOptions options)
    : loop_(loop),
      options_(std::move(options)),
      subject_(tm::TmStatusChange{tm::TmStatus::disconnected}, runtime::BehaviorOptions{true}),
      commands_(options_.commands ? options_.commands
                                  : std::make_shared<runtime::ProcessRunner>()) {
  // The handle goes, the library stays (it is opened not to be unloaded).
  if (auto library = NativeLibrary::Open(options_.so_path); !library) {
    fmt::print("failed to load {}: {}\n", options_.so_path, library.error());
  }
}

TmLinux::~TmLinux() = default;

void TmLinux::registerWith(runtime::Loop& loop) {
  fmt::print("TmLinux registerWith\n");
  tm::TmPlatform::registerInstance(
      std::make_unique<TmLinux>(loop, TmLinuxOptions{getSoPath(), getExecutablePath()}));
}

void TmLinux::Publish(tm::TmStatus status) {
  status_ = status;
  loop_.Post([this, alive = lifetime_.Ref(), status] {
    if (!alive.expired()) subject_.Add(tm::TmStatusChange{status});
  });
}

runtime::Task<quarl::Error> TmLinux::prepareInRpm(kivo::tun::TunConfig tun,
                                                  std::optional<std::string> password) {
  auto prepare = [commands = commands_, rpm = rpm_, tun, password]() mutable {
    rpm->password = password;
    if (password) Wipe(*password);
    if (quarl::Error err = ChooseNatAddresses(tun, *rpm)) {
      CleanUp(*commands, *rpm);
      return err;
    }
    return PrepareInRpm(*commands, *rpm);
  };
  if (password) Wipe(*password);
  quarl::Error err = co_await system_.Run(std::move(prepare));
  co_return err;
}

runtime::Task<void> TmLinux::cleanUp() {
  auto undo = [commands = commands_, rpm = rpm_] { CleanUp(*commands, *rpm); };
  co_await system_.Run(std::move(undo));
}

runtime::Task<quarl::Error> TmLinux::start(kivo::TmConfig config, std::string configPath,
                                           std::optional<std::string> sudoPassword) {
  if (status_ != tm::TmStatus::disconnected) co_return quarl::errors::New("Tm is not stopped");
  Publish(tm::TmStatus::connecting);
  quarl::Error err;
  if (config.has_tun()) {
    auto check = [root = options_.release_root] { return utils::isRpm(root); };
    quarl::Result<bool> rpm = co_await system_.Run(std::move(check));
    if (!rpm) {
      err = rpm.error();
    } else if (*rpm) {
      auto preparing = prepareInRpm(config.tun(), sudoPassword);
      err = co_await std::move(preparing);
    }
  }
  // A failed preparation has undone its own steps; no core is started.
  if (!err && sudoPassword) {
    auto runner = std::make_shared<TmLinuxProcess>(
        loop_, TmLinuxProcessOptions{options_.executable, options_.sudo, options_.stop_wait});
    runner_ = runner;
    // The exit of this child concerns this runner only: a newer start's runner is left alone, and
    // a stop under way reports the end itself.
    std::weak_ptr<tm::TM> mine = runner;
    auto on_exit = [this, alive = lifetime_.Ref(), mine](int) {
      if (alive.expired()) return;
      fmt::print("onExit\n");
      auto self = mine.lock();
      if (!self || self != runner_ || status_ == tm::TmStatus::disconnecting) return;
      runner_.reset();
      Publish(tm::TmStatus::disconnected);
      // No stop will come for a core that ended by itself: the system is given back now.
      system_.Post([commands = commands_, rpm = rpm_] { CleanUp(*commands, *rpm); });
    };
    auto started = runner->start(config, *sudoPassword, std::move(configPath), on_exit);
    err = co_await std::move(started);
  } else if (!err) {
    auto runner = std::make_shared<TmLinuxIsolate>(loop_, options_.so_path);
    runner_ = runner;
    auto started = runner->start(std::move(config));
    err = co_await std::move(started);
  }
  if (sudoPassword) Wipe(*sudoPassword);
  // A stop came while the core was starting: it runs now, and the stop reports the end.
  if (status_ == tm::TmStatus::disconnecting) {
    co_return err ? err : quarl::errors::New("Stopped while starting");
  }
  if (err) {
    fmt::print("{}\n", err);
    runner_.reset();
    // A start that failed after the preparation leaves nothing of it behind.
    auto undo = cleanUp();
    co_await std::move(undo);
    Publish(tm::TmStatus::disconnected);
    co_return err;
  }
  Publish(tm::TmStatus::connected);
  co_return quarl::Error();
}

runtime::Task<quarl::Error> TmLinux::stop() {
  if (status_ == tm::TmStatus::disconnected) {
    fmt::print("Tm is already stopped\n");
    co_return quarl::Error();
  }
  // A second stop while one runs (a double click) leaves it to the first; the status says when.
  if (status_ == tm::TmStatus::disconnecting) {
    fmt::print("Tm is already stopping\n");
    co_return quarl::Error();
  }
  Publish(tm::TmStatus::disconnecting);
  std::shared_ptr<tm::TM> runner = runner_;
  quarl::Error err;
  if (!runner) {
    err = quarl::errors::New("no core runner to stop");
  } else {
    auto stopping = runner->stop();
    err = co_await std::move(stopping);
  }
  if (err) {
    fmt::print("{}\n", err);
    Publish(tm::TmStatus::unknown);
    co_return err;
  }
  auto undo = cleanUp();
  co_await std::move(undo);
  Publish(tm::TmStatus::disconnected);
  if (runner_ == runner) runner_.reset();
  co_return quarl::Error();
}

}  // namespace corvane::tm_linux
