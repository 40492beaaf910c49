#pragma once

// The frame every main screen is shown in: which arrangement the window's width asks for, which
// destination is current, the navigation entries in the language in force, and the first-run
// welcome. The view (shell_view.h) draws it; everything it decides is here.

#include "ui/app/router/router.h"
#include "ui/app/router/routes.h"
#include "ui/common/layout.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::shell {

// Bottom bar below 600 pixels, rail from 600, permanent drawer from 1600.
enum class ShellLayout { compact, medium, superLarge };
ShellLayout ShellLayoutFor(double width);
std::string_view LayoutName(ShellLayout layout);

struct DestinationEntry {
  std::string path;
  std::string label;
  std::string icon;           // icon name when not selected
  std::string selected_icon;  // and when selected
  bool operator==(const DestinationEntry&) const = default;
};

// The six entries in the language's words.
std::vector<DestinationEntry> Destinations(const l10n::AppLocalizations& l10n);

struct ShellState {
  ShellLayout layout = ShellLayout::compact;
  std::optional<router::NaviDestination> destination;
  // Index into `destinations` of the current destination; the bottom bar shows the first five
  // and selects the first when the current one is not among them.
  std::optional<int> selected;
  int bottom_selected = 0;
  bool home = false;  // the page shown is "/home"
  // The top bar's settings button: while the width is unknown or below 600.
  bool settings_button = true;
  bool side_panel_open = false;
  l10n::Language language = l10n::Language::en;
  std::vector<DestinationEntry> destinations;
  bool operator==(const ShellState&) const = default;
};

class ShellCubit : public runtime::Cubit<ShellState> {
 public:
  // `open_welcome` opens the first-run dialog.
  ShellCubit(runtime::Loop& loop, router::Router& router, common::MyLayout& layout,
             pref_helper::PrefHelperExtension& prefs, l10n::Language language,
             std::function<void()> open_welcome);
  ~ShellCubit() override { router_conn_.disconnect(); }

  void OnWidth(double width);
  void SetLanguage(l10n::Language language);
  // After the shell's first frame: the welcome dialog unless it was shown before; it counts as
  // shown as soon as it opens.
  void OnFirstFrame();

  // A destination chosen in the rail, drawer or bottom bar.
  void Choose(int index);
  // The settings button of the compact and medium top bars.
  void OpenSettings();
  void ToggleSidePanel();

 private:
  ShellState Compute() const;
  void Update();

  router::Router& router_;
  common::MyLayout& layout_;
  pref_helper::PrefHelperExtension& prefs_;
  std::function<void()> open_welcome_;
  double width_ = 0;
  bool measured_ = false;
  bool side_panel_open_ = false;
  l10n::Language language_;
  sigc::connection router_conn_;
};

}  // namespace corvane::shell
