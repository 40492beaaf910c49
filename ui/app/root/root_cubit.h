#pragma once

// What belongs to the whole window: the language and theme in force, the route table the window's
// width asks for, the steps after the first frame, and the links handed to this instance.

#include "common/errors/errors.h"
#include "ui/app/deep_link/deep_link.h"
#include "ui/app/router/router.h"
#include "ui/common/layout.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::root {

struct RootState {
  l10n::Language language = l10n::Language::en;
  pref_helper::ThemeMode theme = pref_helper::ThemeMode::system;
  bool compact = true;  // the compact route table is in force
  bool operator==(const RootState&) const = default;
};

struct RootDeps {
  pref_helper::PrefHelperExtension& prefs;
  router::Router& router;
  common::MyLayout& layout;
  common::RootNotices& notices;
  deep_link::DeepLinkPort& links;
  // Inserts the default routing data for a language into the current database.
  std::function<runtime::Task<quarl::Error>(l10n::Language)> insert_default;
  // Texts of a failure to insert the default data (the fatal dialog's).
  std::function<std::string(l10n::Language, const quarl::Error&)> insert_default_failure;
  // The platform's language, for when none is stored.
  l10n::LocaleId platform_locale;
  // Set when a damaged database was repaired or reset at start.
  std::optional<std::string> recovery_notice;
  // Routes "/test/<name>" added to both tables (only when KIVO_TEST_ROUTES=1).
  std::vector<std::string> test_routes;
};

class RootCubit : public runtime::Cubit<RootState> {
 public:
  RootCubit(runtime::Loop& loop, RootDeps deps);

  // Every change of the window's size: logged, stored in `MyLayout`, and the route table swapped
  // when the width crosses 600.
  void OnMetrics(double width, double height);
  // The language screen stores the preference first; none follows the platform.
  void SetLocale(std::optional<l10n::Language> language);
  void SetThemeMode(pref_helper::ThemeMode mode);

  // The database opened after this holder was made: what its recovery told.
  void SetRecoveryNotice(std::optional<std::string> notice) {
    d_.recovery_notice = std::move(notice);
  }
  // The one-time steps after the first frame. Ends when they have.
  runtime::Task<void> AfterFirstFrame();
  // The arguments of a launch (this one's or a later one's): the "kivo" links among them.
  void OnLaunch(const std::vector<std::string>& args);

  bool FirstFrameDone() const { return first_frame_done_; }

 private:
  runtime::Task<void> InsertDefault(l10n::Language language);

  RootDeps d_;
  bool table_set_ = false;
  bool first_frame_done_ = false;
};

}  // namespace corvane::root
