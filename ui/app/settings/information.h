#pragma once

// The holders of three information entries: "Contact Us" (the maker's address, copied on
// request), "Open Source Software Notice" (the source-code page and the licences of what the
// program is built from) and "Promotion" (every ad of the ads provider, then the invitation to
// advertise). The addresses are settings of the build. No GTK here.

#include "common/errors/errors.h"
#include "ui/ads/ads_provider.h"
#include "ui/app/ports/ports.h"
#include "ui/app/settings/oss_notice.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::settings {

// The maker's contact address and the project's source-code page (KIVO_CONTACT_EMAIL,
// KIVO_SOURCE_URL).
std::string_view ContactEmail();
std::string_view SourceCodeUrl();

// "Copied to clipboard" stays this long.
inline constexpr std::chrono::seconds kCopiedSnack{2};

struct ContactState {
  std::string email;
  bool operator==(const ContactState&) const = default;
};

struct ContactPorts {
  ports::Clipboard* clipboard = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  std::string email = std::string(ContactEmail());
};

class ContactCubit : public runtime::Cubit<ContactState> {
 public:
  ContactCubit(runtime::Loop& loop, ContactPorts ports);
  // Leaves the address in the clipboard and says so for 2 seconds.
  void CopyEmail();

 private:
  ContactPorts ports_;
};

// The caption between the two lists, the same in every language.
inline constexpr std::string_view kCoreDivider = "内核";

// A licence opens as a 600 by 500 dialog only when the window is wider than 600; at 600 and below
// it is a page of its own.
inline constexpr int kLicenceDialogWidth = 600;
inline constexpr int kLicenceDialogHeight = 500;
bool LicenceOpensAsDialog(double window_width);

struct OssNoticeState {
  std::vector<std::string> libraries;   // names, in list order
  std::vector<std::string> components;  // display names, in list order
  bool operator==(const OssNoticeState&) const = default;
};

struct OssNoticePorts {
  ports::UrlOpener* urls = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  // The text of an asset file ("assets/oss/<id>.txt"), read off the loop.
  std::function<runtime::Task<quarl::Result<std::string>>(std::string asset)> read_asset;
  // Opens the licence view with a title and a text; a failure to open it is returned.
  std::function<quarl::Error(const std::string& title, const std::string& text)> show;
  std::vector<OssLibrary> libraries = UiLibraries();
  std::vector<OssComponent> components = CoreComponents();
};

class OssNoticeCubit : public runtime::Cubit<OssNoticeState> {
 public:
  OssNoticeCubit(runtime::Loop& loop, OssNoticePorts ports);

  void OpenSourceCode();
  // A library's licence is at hand: the view opens at once.
  void ShowLibrary(size_t index);
  // A component's licence is read first; a text that cannot be read opens nothing (it is logged).
  runtime::Task<void> ShowComponent(size_t index);
  void StartShowComponent(size_t index);

 private:
  void Show(const std::string& title, const std::string& text);

  OssNoticePorts ports_;
};

// An asset beside the program: the program's folder + "/" + `asset`.
std::string AssetPath(std::string_view asset);
// Reads a whole file on `pool`; a missing or unreadable file is an error naming it.
runtime::Task<quarl::Result<std::string>> ReadTextFile(runtime::BlockingPool& pool,
                                                      std::string path);

// The promotion list. With the provider's daily download set up (as it is once the program has
// started it), the list has one row per ad the provider holds, each asking the provider for its
// next ad in rotation, and the invitation last. Without it the page asks for all ads afresh once:
// a progress indicator while that runs, the error's text when it fails, else the ads in the order
// received and the invitation.
struct PromotionState {
  enum class Phase { rotation, loading, failed, loaded };
  Phase phase = Phase::rotation;
  std::string error;
  std::vector<ads::Ad> ads;  // loaded
  // Counts the provider's changes, so a view knows to lay its rows out again.
  int generation = 0;
  bool operator==(const PromotionState& o) const {
    return phase == o.phase && error == o.error && ads.size() == o.ads.size() &&
           generation == o.generation;
  }
};

// One row of the list: an ad, or none for the invitation to advertise.
using PromotionRow = std::optional<ads::Ad>;

class PromotionCubit : public runtime::Cubit<PromotionState> {
 public:
  PromotionCubit(runtime::Loop& loop, ads::AdsProvider& provider);
  ~PromotionCubit() override;

  // The rows for an available space; an ad card is fitted into the width and the height less 50.
  // In rotation each call takes the next ads from the provider.
  std::vector<PromotionRow> Rows(double width, double height);

 private:
  runtime::Task<void> FetchAll();

  ads::AdsProvider& provider_;
  sigc::connection listener_;
};

}  // namespace corvane::settings
