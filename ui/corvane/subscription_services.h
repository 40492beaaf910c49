#pragma once

// The subscription entries of the object graph, on first use: the updater as the subscription
// bloc reaches it, the bloc itself (one for the run), and the update settings' way to the running
// core and the updater's timer. They need the background services (the updater) and a core.

#include "ui/app/subscription/subscription_bloc.h"
#include "ui/app/subscription/subscription_page.h"
#include "ui/corvane/app_services.h"

namespace corvane::controller {
class QuarlController;
}
namespace corvane::ui_common {
class AutoSubscriptionUpdater;
}

namespace corvane {

class ControllerUpdateSettings final : public subscription::UpdateSettingsPort {
 public:
  ControllerUpdateSettings(controller::QuarlController& controller,
                           ui_common::AutoSubscriptionUpdater& updater)
      : controller_(controller), updater_(updater) {}
  // The controller sends these only while a core is connected.
  runtime::Task<void> setSubscriptionAutoUpdate(bool enable) override;
  runtime::Task<void> setSubscriptionInterval(int32_t minutes) override;
  runtime::Task<void> resetUpdater() override;
  runtime::Task<void> intervalChanged() override;

 private:
  controller::QuarlController& controller_;
  ui_common::AutoSubscriptionUpdater& updater_;
};

void RegisterSubscriptionServices(AppServices& services);

}  // namespace corvane
