#pragma once

// The tray icon and its menu: an ayatana indicator (a StatusNotifierItem with a dbusmenu) that
// follows the controller's status and the language. The menu is rebuilt whole on each change.

#include "ui/app/start_close/start_close_cubit.h"
#include "ui/app/tray/tray_menu.h"
#include "ui/runtime/subject.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace corvane::tray {

class DesktopTrayView {
 public:
  // `id` names the indicator on the bus; `show_window` and `quit` are the window's.
  DesktopTrayView(const std::string& id, runtime::BehaviorSubject<tm::QuarlStatus>& status,
                  start_close::StartCloseCubit& connect, const l10n::AppLocalizations& texts,
                  std::function<void()> show_window, std::function<void()> quit);
  ~DesktopTrayView();
  DesktopTrayView(const DesktopTrayView&) = delete;
  DesktopTrayView& operator=(const DesktopTrayView&) = delete;

  void SetTexts(const l10n::AppLocalizations& texts);
  const std::vector<TrayItem>& Items() const { return items_; }
  const char* IconName() const { return icon_; }

 private:
  void Update(tm::QuarlStatus status);
  void Run(TrayItem::Action action);

  start_close::StartCloseCubit& connect_;
  const l10n::AppLocalizations* texts_;
  std::function<void()> show_window_;
  std::function<void()> quit_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<Gtk::Menu> menu_;
  std::vector<TrayItem> items_;
  const char* icon_ = nullptr;
  tm::QuarlStatus status_ = tm::QuarlStatus::unknown;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::tray
