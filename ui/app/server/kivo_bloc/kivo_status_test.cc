#include "ui/app/server/kivo_bloc/kivo_status.h"

#include <gtest/gtest.h>

namespace corvane::kivo_bloc {
namespace {

const l10n::AppLocalizations& En() { return l10n::AppLocalizations::Of(l10n::Language::en); }

KivoInstalledState Installed() {
  KivoInstalledState s;
  s.version = "1.2.0";
  s.uptime = std::chrono::hours(27);
  s.memory = 12.5;
  return s;
}

TEST(ServiceCardTest, TheBodyFollowsTheStateInTheCardsOrder) {
  KivoInstalledState updating = Installed();
  updating.operationInProgress = "update";
  updating.lastError = "older";  // an operation in progress wins over an error
  KivoInstalledState failed = Installed();
  failed.lastError = "failed to stop kivo: exit status 1";
  KivoInstalledState stopped = Installed();
  stopped.uptime.reset();
  KivoInstalledState odd = Installed();
  odd.operationInProgress = "reinstall";
  struct Case {
    const char* name;
    KivoState state;
    ServiceBody body;
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {"loading", KivoLoadingState{}, ServiceBody::loading, "", true},
      {"not installed", KivoNotInstalledState{}, ServiceBody::notInstalled,
       "Kivo-core is not installed", true},
      {"error", KivoErrorState{"ssh: unable to authenticate"}, ServiceBody::error,
       "ssh: unable to authenticate", true},
      {"updating", updating, ServiceBody::operating, "Update...", false},
      {"unknown operation", odd, ServiceBody::operating, "Processing...", false},
      {"failed", failed, ServiceBody::failed, "failed to stop kivo: exit status 1", true},
      {"stopped", stopped, ServiceBody::stopped, "Kivo is not running", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceCard card = ServiceCardFor(c.state, En());
    EXPECT_EQ(card.body, c.body);
    EXPECT_EQ(card.text, c.text);
    EXPECT_EQ(card.actionsEnabled, c.enabled);
  }
  EXPECT_EQ(ServiceCardFor(updating, En()).spinning, KivoOperation::update);
  EXPECT_EQ(ServiceCardFor(KivoNotInstalledState{}, En()).version, std::nullopt);
}

TEST(ServiceCardTest, ARunningServiceShowsUptimeAndMemory) {
  ServiceCard card = ServiceCardFor(Installed(), En());
  EXPECT_EQ(card.body, ServiceBody::running);
  EXPECT_EQ(card.version, "1.2.0");
  EXPECT_EQ(card.uptime, "1 days 3 hours");
  EXPECT_EQ(card.memory, "12.50MB");
  KivoInstalledState no_memory = Installed();
  no_memory.memory.reset();
  EXPECT_EQ(ServiceCardFor(no_memory, En()).memory, "");
}

}  // namespace
}  // namespace corvane::kivo_bloc
