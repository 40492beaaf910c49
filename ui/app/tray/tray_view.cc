#include "ui/app/tray/tray_view.h"

#include "ui/utils/log.h"

#include <libayatana-appindicator/app-indicator.h>

namespace corvane::tray {

DesktopTrayView::DesktopTrayView(const std::string& id,
                                 runtime::BehaviorSubject<tm::QuarlStatus>& status,
                                 start_close::StartCloseCubit& connect,
                                 const l10n::AppLocalizations& texts,
                                 std::function<void()> show_window, std::function<void()> quit)
    : connect_(connect),
      texts_(&texts),
      show_window_(std::move(show_window)),
      quit_(std::move(quit)) {
  // The indicator fetches the session bus asynchronously, but answers a tray host that is already
  // on the bus with the bus it may not have yet (a critical, and an item that never registers).
  // A bus already connected in this process shortens that window to one hand-off between threads;
  // the reference keeps it connected for the indicator's life.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = app_indicator_new(id.c_str(), kTrayIconDisconnected,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  conn_ = status.Listen([this](const tm::QuarlStatus& s) { Update(s); });
  utils::Logger().D("tray manager initialized");
}

DesktopTrayView::~DesktopTrayView() {
  conn_.Disconnect();
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopTrayView::SetTexts(const l10n::AppLocalizations& texts) {
  texts_ = &texts;
  items_.clear();
  Update(status_);
}

void DesktopTrayView::Run(TrayItem::Action action) {
  switch (action) {
    case TrayItem::Action::start:
      connect_.start();
      break;
    case TrayItem::Action::stop:
      connect_.stop();
      break;
    case TrayItem::Action::show_window:
      if (show_window_) show_window_();
      break;
    case TrayItem::Action::quit:
      if (quit_) quit_();
      break;
    case TrayItem::Action::none:
      break;
  }
}

void DesktopTrayView::Update(tm::QuarlStatus status) {
  status_ = status;
  const char* icon = TrayIconName(status);
  if (icon != icon_) {
    app_indicator_set_icon_full(indicator_, icon, icon);
    icon_ = icon;
  }
  std::vector<TrayItem> items = TrayMenu(status, *texts_);
  if (items == items_) return;
  utils::Logger().D(std::string("update menu status: ") +
                    localizedString(status, l10n::AppLocalizations::Of(l10n::Language::en)));
  items_ = std::move(items);
  // The indicator takes the whole menu at once; the old one goes after it is replaced.
  auto menu = std::make_unique<Gtk::Menu>();
  for (const TrayItem& item : items_) {
    if (item.separator) {
      menu->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
      continue;
    }
    auto* entry = Gtk::make_managed<Gtk::MenuItem>(item.label);
    entry->set_name("tray-" + item.key);
    entry->set_sensitive(item.enabled);
    const TrayItem::Action action = item.action;
    entry->signal_activate().connect([this, action] { Run(action); });
    menu->append(*entry);
  }
  menu->show_all();
  app_indicator_set_menu(indicator_, menu->gobj());
  menu_ = std::move(menu);
}

}  // namespace corvane::tray
