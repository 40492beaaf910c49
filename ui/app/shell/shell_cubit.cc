/*
 * Works out what the shell shows from the router's path, the window's width, the layout, the
 * language and the side panel's flag. A change to one of the cubit's own inputs, or a signal from
 * the router, runs Update, which computes a whole new ShellState and emits it; a state equal to
 * the last is dropped. Navigation runs the other way: Choose and OpenSettings just tell the
 * router, and the selection follows when its signal comes back.
 */
#include "ui/app/shell/shell_cubit.h"

namespace corvane::shell {

ShellLayout ShellLayoutFor(double width) {
  if (width >= 1600) return ShellLayout::superLarge;
  if (width >= 600) return ShellLayout::medium;
  return ShellLayout::compact;
}

std::string_view LayoutName(ShellLayout layout) {
  switch (layout) {
    case ShellLayout::compact:
      return "compact";
    case ShellLayout::medium:
      return "medium";
    case ShellLayout::superLarge:
      return "superLarge";
  }
  return "compact";
}

// The order is part of the contract: Compute uses the number of a router::NaviDestination as an
// index into this list, and the bottom bar takes the first five, which leaves "/setting" at index
// 5 out.
std::vector<DestinationEntry> Destinations(const l10n::AppLocalizations& l10n) {
  using l10n::TextId;
  // Symbolic icons of the desktop's theme; the selected entry is drawn in the primary colour.
  return {
      {"/home", l10n.Text(TextId::kNavHome), "go-home-symbolic", "go-home-symbolic"},
      {"/node", l10n.Text(TextId::kNavNode), "network-transmit-symbolic",
       "network-transmit-receive-symbolic"},
      {"/log", l10n.Text(TextId::kNavLog), "format-justify-left-symbolic",
       "text-x-generic-symbolic"},
      {"/route", l10n.Text(TextId::kNavRouting), "media-playlist-shuffle-symbolic",
       "media-playlist-shuffle-symbolic"},
      {"/server", l10n.Text(TextId::kNavServer), "network-server-symbolic",
       "network-workgroup-symbolic"},
      {"/setting", l10n.Text(TextId::kNavSettings), "preferences-system-symbolic",
       "emblem-system-symbolic"},
  };
}

ShellCubit::ShellCubit(runtime::Loop& loop, router::Router& router, common::MyLayout& layout,
                       pref_helper::PrefHelperExtension& prefs, l10n::Language language,
                       std::function<void()> open_welcome)
    : Cubit(loop, ShellState{}, runtime::HolderOptions{.drop_equal = true}),
      router_(router),
      layout_(layout),
      prefs_(prefs),
      open_welcome_(std::move(open_welcome)),
      language_(language) {
  router_conn_ = router_.Changed().connect([this] { Update(); });
  // The base was given a default state without destinations, so the real one is emitted before a
  // view can read it.
  Emit(Compute());
}

ShellState ShellCubit::Compute() const {
  ShellState s;
  // Until OnWidth has been called the width counts as 0, which gives compact.
  s.layout = ShellLayoutFor(measured_ ? width_ : 0);
  const std::string full_path = router_.FullPath();
  s.destination = router::DestinationFromPath(full_path);
  if (s.destination) s.selected = static_cast<int>(*s.destination);
  // Index 3 stays 3; index 5 (settings) and a path without a destination both give 0.
  s.bottom_selected = s.selected && *s.selected < 5 ? *s.selected : 0;
  s.home = full_path == "/home";
  s.settings_button = layout_.fullScreen();
  s.side_panel_open = side_panel_open_;
  s.language = language_;
  s.destinations = Destinations(l10n::AppLocalizations::Of(language_));
  return s;
}

void ShellCubit::Update() { Emit(Compute()); }

void ShellCubit::OnWidth(double width) {
  width_ = width;
  measured_ = true;
  Update();
}

void ShellCubit::SetLanguage(l10n::Language language) {
  language_ = language;
  Update();
}

void ShellCubit::OnFirstFrame() {
  // The flag is in the preferences, not in the cubit, so a later cubit over the same store does
  // not open the dialog again.
  if (prefs_.welcomeShown()) return;
  if (open_welcome_) open_welcome_();
  prefs_.setWelcomeShown();
}

void ShellCubit::Choose(int index) {
  const auto& d = State().destinations;
  if (index < 0 || index >= static_cast<int>(d.size())) return;
  router_.Go(d[index].path);
}

void ShellCubit::OpenSettings() { router_.Push("/setting"); }

void ShellCubit::ToggleSidePanel() {
  side_panel_open_ = !side_panel_open_;
  Update();
}

}  // namespace corvane::shell
