/*
 * Registers the builders for the settings routes: the two-pane screen, the compact list and one
 * page of its own for each entry. The builders hold one `SettingsPagesShared`, so the pages use
 * the same backup service and worker pool. `EntryContent` makes an entry's page for both layouts
 * and falls back to a titled placeholder when the entry's dependencies are not supplied.
 * `FramePorts` equips both screens with the reset questions, which `AskQuestion` shows as modal
 * dialogs and answers through a coroutine.
 */
#include "ui/app/settings/settings_pages_view.h"

#include "ui/app/settings/settings_view.h"
#include "ui/runtime/completion.h"
#include "ui/widgets/name.h"

namespace corvane::settings {

using l10n::TextId;

// Kept alive by the registered builders through a shared pointer. Pages receive plain pointers and
// references into it, so it has to outlive them.
struct SettingsPagesShared {
  explicit SettingsPagesShared(SettingsPagesDeps d) : deps(std::move(d)) {}
  // Created on first use and then reused. `FramePorts` calls this, so opening either settings
  // screen already creates the service.
  backup_service::BackupService& Backup() {
    if (!backup)
      backup = std::make_unique<backup_service::BackupService>(deps.loop, deps.backup_ports(pool));
    return *backup;
  }
  SettingsPagesDeps deps;
  runtime::BlockingPool pool{1, "settings-backup"};
  // Declared after `pool` so that it is destroyed first: its ports were made with that pool.
  std::unique_ptr<backup_service::BackupService> backup;
};

namespace {

// A page that owns what its view reads: the frame, and on wide windows the holder.
class LargeSettingPage : public Gtk::Box {
 public:
  // `FramePorts` gets `this` before `frame_` and `cubit_` exist. That works because the `Gtk::Box`
  // base is complete by then and only its map signals are used.
  LargeSettingPage(SettingsPagesShared& shared, std::optional<SettingItem> item,
                   EntryPageFactory pages)
      : frame_(FramePorts(shared, this)), cubit_(shared.deps.loop, shared.deps.router, item) {
    const l10n::AppLocalizations& l10n = shared.deps.l10n();
    auto* view = Gtk::make_managed<LargeSettingView>(cubit_, l10n, frame_, std::move(pages));
    pack_start(*view, Gtk::PACK_EXPAND_WIDGET);
    show_all();
  }

  // Static and public, so `CompactSettingPage` can call it as well, while its own `frame_` is
  // still being built.
  static SettingFramePorts FramePorts(SettingsPagesShared& shared, Gtk::Widget* page);

 private:
  SettingFrame frame_;
  LargeSettingCubit cubit_;
};

class CompactSettingPage : public Gtk::Box {
 public:
  explicit CompactSettingPage(SettingsPagesShared& shared)
      : frame_(LargeSettingPage::FramePorts(shared, this)) {
    router::Router* router = &shared.deps.router;
    // The location is read at the tap, not when the page is built: at "/setting", a tap on general
    // pushes "/setting/general".
    auto* view = Gtk::make_managed<CompactSettingView>(
        shared.deps.l10n(), frame_,
        [router](SettingItem item) { router->Push(CompactTarget(router->Location(), item)); },
        [router] { router->Pop(); });
    pack_start(*view, Gtk::PACK_EXPAND_WIDGET);
    show_all();
  }

 private:
  SettingFrame frame_;
};

// Whether the page is still on screen, asked after an await: it may be gone by then.
SettingFramePorts LargeSettingPage::FramePorts(SettingsPagesShared& shared, Gtk::Widget* page) {
  const SettingsPagesDeps& deps = shared.deps;
  // The supplied ports are the starting point; the loop, the backup service, the shown check and
  // both reset questions are replaced below.
  SettingFramePorts p = deps.frame_ports();
  p.loop = &shared.deps.loop;
  p.backup = &shared.Backup();
  runtime::Loop* loop = &deps.loop;
  Gtk::Window* window = &deps.window;
  auto l10n = deps.l10n;
  // The flag is owned by the lambdas and not by the page, so a task that resumes after the page is
  // gone can still ask. It starts true, so a page counts as shown before its first map, and it
  // turns true again if the page is mapped anew.
  auto alive = std::make_shared<bool>(true);
  page->signal_unmap().connect([alive] { *alive = false; });
  page->signal_map().connect([alive] { *alive = true; });
  p.screen_shown = [alive] { return *alive; };
  // The texts are looked up when the question is asked, so they follow the language of that
  // moment. True means reset.
  p.confirm_reset = [loop, window, l10n]() -> runtime::Task<bool> {
    const l10n::AppLocalizations& t = l10n();
    return AskQuestion(*loop, *window, t.Text(TextId::kSettingReset),
                       t.Text(TextId::kSettingResetConfirmText), t.Text(TextId::kSettingResetClose),
                       t.Text(TextId::kSettingReset), /*destructive=*/true);
  };
  // True means the exit button was chosen; closing the dialog gives false.
  p.reset_complete = [loop, window, l10n]() -> runtime::Task<bool> {
    const l10n::AppLocalizations& t = l10n();
    return AskQuestion(*loop, *window, t.Text(TextId::kSettingResetComplete),
                       t.Text(TextId::kSettingResetCompleteText),
                       t.Text(TextId::kSettingResetClose), t.Text(TextId::kSettingResetExit),
                       /*destructive=*/false);
  };
  return p;
}

// Returns null for the other entries, and also when an entry's factory is unset or yields nothing;
// `EntryContent` then carries on with its own choices.
Gtk::Widget* InformationContent(SettingsPagesShared& shared, SettingItem item) {
  const SettingsPagesDeps& d = shared.deps;
  if (item == SettingItem::contactUs && d.contact) {
    if (std::optional<ContactPageDeps> deps = d.contact()) {
      auto* page = Gtk::make_managed<ContactSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-contactUs");
      return page;
    }
  }
  if (item == SettingItem::openSourceSoftwareNotice && d.oss_notice) {
    if (std::optional<OssNoticePageDeps> deps = d.oss_notice()) {
      // A reader that came with the dependencies is kept; only a missing one is replaced by
      // reading the asset's file through the shared pool.
      if (!deps->ports.read_asset) {
        runtime::BlockingPool* pool = &shared.pool;
        deps->ports.read_asset = [pool](std::string asset) {
          return ReadTextFile(*pool, AssetPath(asset));
        };
      }
      auto* page = Gtk::make_managed<OssNoticeSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-openSourceSoftwareNotice");
      return page;
    }
  }
  if (item == SettingItem::ads && d.promotion) {
    if (std::optional<PromotionPageDeps> deps = d.promotion()) {
      auto* page = Gtk::make_managed<PromotionSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-ads");
      return page;
    }
  }
  return nullptr;
}

// The pane's page of an entry, and an entry's own page: the placeholder until the entry's
// screen exists.
Gtk::Widget* EntryContent(SettingsPagesShared& shared, SettingItem item) {
  const l10n::AppLocalizations& l10n = shared.deps.l10n();
  if (Gtk::Widget* page = InformationContent(shared, item)) return page;
  if (item == SettingItem::advanced && shared.deps.advanced) {
    if (std::optional<AdvancedPageDeps> deps = shared.deps.advanced()) {
      auto* page = Gtk::make_managed<AdvancedSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-advanced");
      return page;
    }
  }
  if (item == SettingItem::general && shared.deps.general) {
    if (std::optional<GeneralPageDeps> deps = shared.deps.general()) {
      // The service is filled in only where the dependencies carry a backup part; without one the
      // page is built without it.
      if (deps->backup) deps->backup->service = &shared.Backup();
      // The cloud half shares the file row's backup service: one backup or restore at a time.
      if (deps->cloud_backup) {
        deps->cloud_backup->service = &shared.Backup();
        if (deps->cloud_actions) deps->cloud_backup->actions = deps->cloud_actions(shared.Backup());
      }
      auto* page = Gtk::make_managed<GeneralSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-general");
      return page;
    }
  }
  if (item == SettingItem::debugLog && shared.deps.debug_log) {
    if (std::optional<DebugLogPageDeps> deps = shared.deps.debug_log()) {
      // The copy into the downloads folder shares the pool the backups run on.
      if (!deps->ports.pool) deps->ports.pool = &shared.pool;
      auto* page = Gtk::make_managed<DebugLogSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-debugLog");
      return page;
    }
  }
  if (item == SettingItem::account && shared.deps.account) {
    if (std::optional<AccountPageDeps> deps = shared.deps.account()) {
      auto* page = Gtk::make_managed<AccountSettingPage>(std::move(*deps));
      widgets::Name(*page, "setting-pane-account");
      return page;
    }
  }
  if (item == SettingItem::privacyPolicy && shared.deps.privacy) {
    if (std::optional<PrivacyPolicyPageDeps> deps = shared.deps.privacy()) {
      auto* page = Gtk::make_managed<PrivacyPolicySettingPage>(std::move(*deps));
      // Named after the address segment and not the enumerator, which matches the name the
      // placeholder below would get.
      widgets::Name(*page, "setting-pane-privacy");
      return page;
    }
  }
  // Reached when no real page could be made. It bears the name "setting-pane-" plus the segment,
  // for example "setting-pane-account", and guarantees that callers never get null.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  widgets::Name(*box, "setting-pane-" + std::string(PathSegment(item)));
  auto* label = Gtk::make_managed<Gtk::Label>(l10n.Text(TitleText(item)));
  label->set_valign(Gtk::ALIGN_CENTER);
  label->set_vexpand(true);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  box->show_all();
  return box;
}

}  // namespace

// The strings are taken by value because the coroutine keeps them while it is suspended. `loop`
// and `parent` are references and must stay valid until the answer arrives.
runtime::Task<bool> AskQuestion(runtime::Loop& loop, Gtk::Window& parent, std::string title,
                                std::string text, std::string close, std::string confirm,
                                bool destructive) {
  auto dialog = std::make_unique<Gtk::Dialog>(title, parent, /*modal=*/true);
  dialog->set_default_size(400, -1);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_max_width_chars(50);
  label->set_xalign(0);
  label->set_margin_start(10);
  label->set_margin_end(10);
  label->set_margin_top(10);
  dialog->get_content_area()->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  Gtk::Button* no = dialog->add_button(close, Gtk::RESPONSE_CANCEL);
  Gtk::Button* yes = dialog->add_button(confirm, Gtk::RESPONSE_OK);
  widgets::Name(*no, "dialog-close");
  widgets::Name(*yes, "dialog-confirm");
  yes->get_style_context()->add_class(destructive ? "destructive-action" : "suggested-action");
  for (Gtk::Button* b : {no, yes}) b->set_size_request(100, 40);
  // The handler completes a copy of `done` while the coroutine waits on the original, so both
  // refer to one result. Any response other than OK counts as no, including closing the dialog by
  // its window control or Escape.
  runtime::Completion<bool> done(loop);
  dialog->signal_response().connect(
      [done](int response) mutable { done.Complete(response == Gtk::RESPONSE_OK); });
  dialog->show_all();
  auto wait = done.Wait();
  const bool answer = co_await wait;
  // Hidden before the caller continues; the dialog itself is destroyed with the coroutine's
  // locals.
  dialog->hide();
  co_return answer;
}

void RegisterSettingsPages(router::PageRegistry& registry, SettingsPagesDeps deps) {
  auto shared = std::make_shared<SettingsPagesShared>(std::move(deps));
  registry.Register("/setting/:settingItem", [shared](const router::RouteMatch& m, AppServices&) {
    auto it = m.params.find("settingItem");
    // A missing or unknown segment gives no entry, and the screen is then built without a
    // selection from the route.
    std::optional<SettingItem> item =
        it == m.params.end() ? std::nullopt : FromPathSegment(it->second);
    SettingsPagesShared* s = shared.get();
    // The inner `item` is the entry the pane asks for, not the route's. The plain pointer suffices
    // as long as the builders keep the shared state alive.
    EntryPageFactory pages = [s](SettingItem item, bool) { return EntryContent(*s, item); };
    return static_cast<Gtk::Widget*>(Gtk::make_managed<LargeSettingPage>(*shared, item, pages));
  });
  registry.Register("/setting", [shared](const router::RouteMatch&, AppServices&) {
    return static_cast<Gtk::Widget*>(Gtk::make_managed<CompactSettingPage>(*shared));
  });
  // These literal paths, such as "/setting/privacy", are the ones `CompactTarget` produces from
  // "/setting". The content is built anew at each opening, and the page's back control pops the
  // route that the tap pushed.
  for (SettingItem item : kSettingItems) {
    registry.Register("/setting/" + std::string(PathSegment(item)),
                      [shared, item](const router::RouteMatch&, AppServices&) {
                        const l10n::AppLocalizations& l10n = shared->deps.l10n();
                        router::Router* router = &shared->deps.router;
                        return MakeFullScreenEntryPage(l10n, item, EntryContent(*shared, item),
                                                       [router] { router->Pop(); });
                      });
  }
}

}  // namespace corvane::settings
