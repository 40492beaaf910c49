#pragma once

// The pages of "Contact Us", "Open Source Software Notice" (with its licence view) and
// "Promotion". Each page owns its holder.

#include "ui/ads/views/ads_view.h"
#include "ui/app/settings/information.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::settings {

struct ContactPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  ContactPorts ports;
};

class ContactSettingPage : public Gtk::Box {
 public:
  explicit ContactSettingPage(ContactPageDeps deps);
  ContactCubit& Cubit() { return cubit_; }

 private:
  ContactCubit cubit_;
};

// The licence view: a 600 by 500 dialog over the window when it is wider than 600, else a page of
// its own on the root navigator; the title, a close button and the text, scrollable and
// selectable. It stays until the user closes it, also when the page that opened it goes.
quarl::Error ShowLicence(const widgets::EditorPlace& place, const std::string& title,
                         const std::string& text);

struct OssNoticePageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  // The view fills in `show`.
  OssNoticePorts ports;
  std::function<widgets::EditorPlace()> editor_place;
};

class OssNoticeSettingPage : public Gtk::Box {
 public:
  explicit OssNoticeSettingPage(OssNoticePageDeps deps);
  OssNoticeCubit& Cubit() { return *cubit_; }

 private:
  std::unique_ptr<OssNoticeCubit> cubit_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 0};
};

struct PromotionPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  ads::AdsProvider& provider;
  ads_views::OpenUrl open;
  // The maker's advertising page.
  std::string advertise_url;
};

class PromotionSettingPage : public Gtk::ScrolledWindow {
 public:
  explicit PromotionSettingPage(PromotionPageDeps deps);
  PromotionCubit& Cubit() { return cubit_; }
  // Ad cards and invitations shown, in order; for tests.
  size_t Rows() const { return rows_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void Build();
  void Rebuild();

  PromotionPageDeps d_;
  PromotionCubit cubit_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Widget* content_ = nullptr;
  int width_ = 0, height_ = 0;
  size_t rows_ = 0;
  bool build_pending_ = false;
  widgets::ScopedConnection state_;
  widgets::ScopedConnection idle_;
};

}  // namespace corvane::settings
