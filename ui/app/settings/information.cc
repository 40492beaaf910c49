/*
 * Holds the state behind the contact, licence and promotion pages, and reaches the clipboard,
 * notices, browser and licence files through ports given at construction. A library's text goes
 * straight to Show(), while a component's text is first awaited from read_asset and then takes the
 * same path. The promotion cubit decides in its constructor whether it must fetch, and Rows()
 * later turns the current phase into list rows, either from the fetched ads or by drawing on the
 * provider.
 */
#include "ui/app/settings/information.h"

#include "ui/utils/log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef KIVO_CONTACT_EMAIL
#define KIVO_CONTACT_EMAIL "support@kivo.app"
#endif
#ifndef KIVO_SOURCE_URL
#define KIVO_SOURCE_URL "https://github.com/kivo-app/kivo"
#endif

namespace corvane::settings {

using l10n::TextId;

std::string_view ContactEmail() { return KIVO_CONTACT_EMAIL; }
std::string_view SourceCodeUrl() { return KIVO_SOURCE_URL; }

// The base is initialised before ports_, so the address is copied into the state before the ports
// are moved away.
ContactCubit::ContactCubit(runtime::Loop& loop, ContactPorts ports)
    : runtime::Cubit<ContactState>(loop, ContactState{ports.email}), ports_(std::move(ports)) {}

void ContactCubit::CopyEmail() {
  if (ports_.clipboard) ports_.clipboard->SetText(State().email);
  if (ports_.notices && ports_.l10n) {
    ports_.notices->snack(ports_.l10n->Text(TextId::kCopiedToClipboard), kCopiedSnack);
  }
}

bool LicenceOpensAsDialog(double window_width) { return window_width > kLicenceDialogWidth; }

namespace {

// Runs in the base initialiser, while the ports are still whole. Keeping their order lets a row's
// index serve as the index into ports_.
OssNoticeState NoticeListState(const OssNoticePorts& p) {
  OssNoticeState s;
  for (const OssLibrary& l : p.libraries) s.libraries.emplace_back(l.name);
  for (const OssComponent& c : p.components) s.components.emplace_back(c.name);
  return s;
}

}  // namespace

OssNoticeCubit::OssNoticeCubit(runtime::Loop& loop, OssNoticePorts ports)
    : runtime::Cubit<OssNoticeState>(loop, NoticeListState(ports)), ports_(std::move(ports)) {}

void OssNoticeCubit::OpenSourceCode() {
  if (ports_.urls) ports_.urls->Open(std::string(SourceCodeUrl()));
}

// An Error that tests false means success. On failure the reason follows the localised text, as in
// "Failed to load license: no window".
void OssNoticeCubit::Show(const std::string& title, const std::string& text) {
  if (!ports_.show) return;
  quarl::Error err = ports_.show(title, text);
  if (!err) return;
  utils::Logger().E("Failed to load license: " + err.Message());
  if (ports_.notices && ports_.l10n) {
    ports_.notices->snack(ports_.l10n->Text(TextId::kOssLoadFailed) + err.Message());
  }
}

void OssNoticeCubit::ShowLibrary(size_t index) {
  if (index >= ports_.libraries.size()) return;
  const OssLibrary& l = ports_.libraries[index];
  Show(std::string(l.name), std::string(l.licence));
}

runtime::Task<void> OssNoticeCubit::ShowComponent(size_t index) {
  if (index >= ports_.components.size() || !ports_.read_asset) co_return;
  const std::string name(ports_.components[index].name);
  const std::string asset(ports_.components[index].asset);
  auto read = ports_.read_asset(asset);
  quarl::Result<std::string> text = co_await std::move(read);
  if (!text) {
    utils::Logger().E("Failed to read the licence of " + name + ": " + text.error().Message());
    co_return;
  }
  Show(name, *text);
}

void OssNoticeCubit::StartShowComponent(size_t index) {
  Start(ShowComponent(index), "licence");
}

// A program at /opt/kivo/bin/app turns "assets/oss/a.txt" into "/opt/kivo/bin/assets/oss/a.txt".
// If the link cannot be read, the relative path is returned and resolves against the working
// directory.
std::string AssetPath(std::string_view asset) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(asset);
  return (exe.parent_path() / asset).string();
}

runtime::Task<quarl::Result<std::string>> ReadTextFile(runtime::BlockingPool& pool,
                                                      std::string path) {
  // The path is captured by value because the lambda runs on a pool thread.
  auto read = [path]() -> quarl::Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return quarl::Err(quarl::errors::New("cannot open " + path));
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets no bad bit on the input, so it yields an empty string, not an error.
    if (in.bad()) return quarl::Err(quarl::errors::New("cannot read " + path));
    return out.str();
  };
  quarl::Result<std::string> text = co_await pool.Run(read);
  co_return text;
}

PromotionCubit::PromotionCubit(runtime::Loop& loop, ads::AdsProvider& provider)
    : runtime::Cubit<PromotionState>(loop, PromotionState{}), provider_(provider) {
  // In rotation the state holds no ads, so without the counter a change at the provider would
  // leave it equal to the previous state.
  listener_ = provider_.AddListener([this] {
    PromotionState s = State();
    ++s.generation;
    Emit(std::move(s));
  });
  if (!provider_.dailyRefreshScheduled()) {
    PromotionState s;
    s.phase = PromotionState::Phase::loading;
    Emit(std::move(s));
    Start(FetchAll(), "promotion ads");
  }
}

// The callback captures this, so it must not outlive the cubit.
PromotionCubit::~PromotionCubit() { listener_.disconnect(); }

runtime::Task<void> PromotionCubit::FetchAll() {
  auto fetch = provider_.fetchAllAds();
  quarl::Result<std::vector<ads::Ad>> ads = co_await std::move(fetch);
  // Read after the await, so generation steps made during the fetch are kept.
  PromotionState s = State();
  if (ads) {
    s.phase = PromotionState::Phase::loaded;
    s.ads = std::move(*ads);
  } else {
    s.phase = PromotionState::Phase::failed;
    s.error = ads.error().Message();
  }
  Emit(std::move(s));
}

std::vector<PromotionRow> PromotionCubit::Rows(double width, double height) {
  std::vector<PromotionRow> rows;
  switch (State().phase) {
    case PromotionState::Phase::loading:
    case PromotionState::Phase::failed:
      return rows;
    case PromotionState::Phase::loaded:
      for (const ads::Ad& ad : State().ads) rows.emplace_back(ad);
      break;
    // The height comes first: an 800 by 600 space asks for ads within 550 high and 800 wide.
    case PromotionState::Phase::rotation: {
      const size_t count = provider_.adsLen();
      for (size_t i = 0; i < count; ++i) rows.push_back(provider_.getNextAd(height - 50, width));
      break;
    }
  }
  // Reached only in rotation and loaded, so no ads still gives one row, while loading and failed
  // give none.
  rows.emplace_back(std::nullopt);
  return rows;
}

}  // namespace corvane::settings
