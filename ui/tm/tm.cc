#include "ui/tm/tm.h"

#include "kivo/config.pb.h"

#include <utility>

namespace corvane::tm {
namespace {

std::unique_ptr<TmPlatform>& Registered() {
  static std::unique_ptr<TmPlatform> platform;
  return platform;
}

quarl::Error NoPlatform() { return quarl::errors::New("no core platform is registered"); }

runtime::Task<quarl::Error> Fail(quarl::Error err) { co_return err; }

}  // namespace

std::string_view TmStatusName(TmStatus status) {
  switch (status) {
    case TmStatus::disconnected:
      return "disconnected";
    case TmStatus::connecting:
      return "connecting";
    case TmStatus::connected:
      return "connected";
    case TmStatus::disconnecting:
      return "disconnecting";
    case TmStatus::reconnecting:
      return "reconnecting";
    case TmStatus::unknown:
      return "unknown";
  }
  return "unknown";
}

TmPlatform* TmPlatform::instance() { return Registered().get(); }

bool TmPlatform::registerInstance(std::unique_ptr<TmPlatform> platform) {
  if (Registered() || !platform) return false;
  Registered() = std::move(platform);
  return true;
}

void TmPlatform::resetInstanceForTesting() { Registered().reset(); }

Tm& Tm::instance() {
  static Tm tm;
  return tm;
}

runtime::Task<quarl::Error> Tm::start(kivo::TmConfig config, std::string configPath,
                                      std::optional<std::string> sudoPassword) {
  TmPlatform* platform = TmPlatform::instance();
  if (!platform) return Fail(NoPlatform());
  return platform->start(std::move(config), std::move(configPath), std::move(sudoPassword));
}

runtime::Task<quarl::Error> Tm::stop() {
  TmPlatform* platform = TmPlatform::instance();
  if (!platform) return Fail(NoPlatform());
  return platform->stop();
}

TmStatus Tm::state() const {
  TmPlatform* platform = TmPlatform::instance();
  return platform ? platform->state() : TmStatus::disconnected;
}

}  // namespace corvane::tm
