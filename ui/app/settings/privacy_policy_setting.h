#pragma once

// The privacy entry as one holder: the switch for sharing diagnostic logs with the developers
// ("shareLog", on unless the user turned it off) and the button to the privacy policy. The switch
// never restarts the core: the core's log capture follows the value at its next start. No GTK.

#include "ui/app/ports/ports.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <string_view>

namespace corvane::settings {

// The maker's privacy policy page, a setting of the build.
std::string_view PrivacyPolicyUrl();

struct PrivacyPolicyState {
  bool share_log = true;
  bool operator==(const PrivacyPolicyState&) const = default;
};

struct PrivacyPolicyPorts {
  pref_helper::PrefHelperExtension* prefs = nullptr;
  ports::UrlOpener* urls = nullptr;
  // Error logs of the user interface into files for upload, then the periodic upload (one at
  // once); and the two stopped again.
  std::function<void()> start_share;
  std::function<void()> stop_share;
};

class PrivacyPolicyCubit : public runtime::Cubit<PrivacyPolicyState> {
 public:
  // Reads "shareLog" once.
  PrivacyPolicyCubit(runtime::Loop& loop, PrivacyPolicyPorts ports);

  // Shows the value, stores it, then starts or stops the sharing.
  void SetShareLog(bool on);
  void OpenPolicy();

 private:
  PrivacyPolicyPorts ports_;
};

}  // namespace corvane::settings
