#include "ui/corvane/subscription_services.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/ui_common/auto_subscription_updater.h"

namespace corvane {

runtime::Task<void> ControllerUpdateSettings::setSubscriptionAutoUpdate(bool enable) {
  co_await controller_.setSubscriptionAutoUpdate(enable);
}
runtime::Task<void> ControllerUpdateSettings::setSubscriptionInterval(int32_t minutes) {
  co_await controller_.setSubscriptionInterval(minutes);
}
runtime::Task<void> ControllerUpdateSettings::resetUpdater() { co_await updater_.reset(); }
runtime::Task<void> ControllerUpdateSettings::intervalChanged() {
  co_await updater_.onIntervalChange();
}

void RegisterSubscriptionServices(AppServices& s) {
  s.OnFirstUse<subscription::AutoUpdaterPort>([](AppServices& g) {
    return std::make_unique<subscription::AutoUpdaterPort>(
        g.Get<ui_common::AutoSubscriptionUpdater>());
  });
  s.OnFirstUse<subscription::SubscriptionBloc>([](AppServices& g) {
    return std::make_unique<subscription::SubscriptionBloc>(
        g.Get<runtime::Loop>(),
        subscription::SubscriptionBlocDeps{
            g.Get<outbound_repo::OutboundRepo>(), g.Get<subscription::AutoUpdaterPort>(),
            g.Get<common::SnowflakeId>(),
            [&g](std::string message) { g.Get<common::RootNotices>().snack(message); }});
  });
  s.OnFirstUse<ControllerUpdateSettings>([](AppServices& g) {
    return std::make_unique<ControllerUpdateSettings>(g.Get<controller::QuarlController>(),
                                                      g.Get<ui_common::AutoSubscriptionUpdater>());
  });
}

}  // namespace corvane
