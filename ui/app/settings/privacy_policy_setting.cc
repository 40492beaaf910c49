/*
 * Keeps the log-sharing switch in step with its stored preference and the start and stop ports,
 * and opens the policy page.
 */
#include "ui/app/settings/privacy_policy_setting.h"

#include <string>

#ifndef KIVO_PRIVACY_URL
#define KIVO_PRIVACY_URL "https://kivo.app/privacy"
#endif

namespace corvane::settings {

std::string_view PrivacyPolicyUrl() { return KIVO_PRIVACY_URL; }

// The base reads `ports.prefs` before the member takes `ports` over by move; `prefs` must not be
// null.
PrivacyPolicyCubit::PrivacyPolicyCubit(runtime::Loop& loop, PrivacyPolicyPorts ports)
    : runtime::Cubit<PrivacyPolicyState>(loop, PrivacyPolicyState{ports.prefs->shareLog()}),
      ports_(std::move(ports)) {}

void PrivacyPolicyCubit::SetShareLog(bool on) {
  Emit(PrivacyPolicyState{on});
  ports_.prefs->setShareLog(on);
  const std::function<void()>& next = on ? ports_.start_share : ports_.stop_share;
  if (next) next();
}

void PrivacyPolicyCubit::OpenPolicy() {
  if (ports_.urls) ports_.urls->Open(std::string(PrivacyPolicyUrl()));
}

}  // namespace corvane::settings
