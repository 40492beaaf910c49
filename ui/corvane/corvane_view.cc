// The C entry points of libcorvane.so (declared in corvane.h).

#include "ui/corvane/corvane.h"

#include "common/log/log.h"
#include "ui/corvane/firewall.h"
#include "ui/corvane/init_database.h"
#include "ui/corvane/root_view.h"
#include "ui/corvane/startup_notices_view.h"
#include "ui/data/database_steps/steps.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/glib_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace corvane {
namespace {

constexpr char kSessionKey[] = "corvane-session";

// The services of one application's run that outlive its views: the loop they post to, the
// blocking threads, the preferences, the logs, and the database, opened (and recovered when
// damaged) as the first view is built. The loop is the first member, so the database's last
// completions still find it.
struct Services {
  runtime::GlibLoop loop;
  runtime::BlockingPool pool{1, "corvane-blocking"};
  std::unique_ptr<pref_helper::PreferenceStore> preferences;
  // Ends the opening's waits for a lock when the application ends first.
  std::shared_ptr<database::OpenCanceller> canceller = std::make_shared<database::OpenCanceller>();
  std::unique_ptr<database_provider::DatabaseProvider> provider;
  StartupNotices notices;
  bool opening = false;
  runtime::Lifetime lifetime;  // last: a task still running ends before the rest goes

  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // An application that ends while its database is still opening stops the opening's waits and
  // lets it end: the database thread and the blocking threads post their completions to this loop.
  ~Services() {
    canceller->Cancel();
    while (opening) g_main_context_iteration(nullptr, TRUE);
  }

  void Start() {
    opening = true;
    runtime::Spawn(loop, lifetime.Ref(), Open(this), "open database", [this] { opening = false; });
  }

  // The language of the texts the start shows: the stored choice, else English.
  const l10n::AppLocalizations& Texts() const {
    std::optional<l10n::Language> language;
    if (preferences) {
      if (auto index = preferences->getInt("language")) {
        language = l10n::LanguageFromIndex(static_cast<int>(*index));
      }
    }
    return l10n::AppLocalizations::Of(language.value_or(l10n::Language::en));
  }

  static runtime::Task<int> Open(Services* self) {
    utils::Paths paths = utils::Paths::FromPlatform();
    const std::string support = paths.resourceDir();
    auto read_preferences = [support] {
      return pref_helper::PreferenceStore::Open(pref_helper::PreferencesPath(support));
    };
    self->preferences = co_await self->pool.Run(read_preferences);
    // The logs first: what the opening logs reaches their files when the preferences ask for it.
    utils::LogPreferences wanted{self->preferences->getBool("shareLog").value_or(true),
                                 self->preferences->getBool("enableDebugLog").value_or(false)};
    utils::InitLogger(self->loop, utils::LogDirsIn(support), wanted);
    quarl::log::SetLevel(wanted.enable_debug_log ? quarl::log::Level::kDebug
                                                 : quarl::log::Level::kWarn);
    utils::Logger().D("resourceDirectory: " + support);

    database::OpenOptions options = database_steps::WithUpgradeSteps();
    options.canceller = self->canceller;
    InitDatabaseOutcome out = co_await InitDatabase(self->loop, self->pool, paths, options);
    // The application ended while the database was opening: nothing is shown any more.
    if (self->canceller->Cancelled()) co_return 0;
    const bool opened = out.database != nullptr;
    std::optional<std::string> startup_error = std::move(out.startup_error);
    std::optional<std::string> recovery_notice = std::move(out.recovery_notice);
    self->provider = MakeDatabaseProvider(self->loop, out);
    quarl::log::Info("database ready", quarl::log::F("opened", opened));
    // The temporary database the screens get instead is never used without the dialog saying so.
    if (startup_error) {
      self->notices.Show(*startup_error);
      co_return 0;
    }
    if (recovery_notice) self->notices.Show(*recovery_notice);
    if (self->canceller->Cancelled()) co_return 0;
    auto check = CheckDatabaseInBackground(self->pool, paths.getDbPath(), self->canceller);
    std::optional<std::string> damage = co_await std::move(check);
    if (damage) self->notices.Show(*damage);
    co_return 0;
  }
};

// What Corvane keeps on the application object: its root view, once built, the launches handed
// over before it was, and the run's services. The view is held weakly: the window owns it, and
// GTK clears the pointer when the view is destroyed.
struct Session {
  GtkWidget* view = nullptr;
  std::vector<std::vector<std::string>> pending;
  std::unique_ptr<Services> services;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Watch(nullptr); }

  void Watch(GtkWidget* widget) {
    if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    view = widget;
    if (view) g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
};

Session& SessionOf(GtkApplication* app) {
  auto* session = static_cast<Session*>(g_object_get_data(G_OBJECT(app), kSessionKey));
  if (session == nullptr) {
    session = new Session;
    g_object_set_data_full(G_OBJECT(app), kSessionKey, session,
                           [](gpointer p) { delete static_cast<Session*>(p); });
  }
  return *session;
}

std::vector<std::string> Copy(const char* const* args) {
  std::vector<std::string> out;
  for (; args != nullptr && *args != nullptr; ++args) out.emplace_back(*args);
  return out;
}

// Idempotent: gtkmm's wrappers must be registered before a GTK object is wrapped, and the runner
// is a plain GTK program.
void InitGtkmm() { Gtk::Main::init_gtkmm_internals(); }

GtkWidget* CreateView(GtkApplication* app, GtkWindow* window, const char* const* args) {
  if (window != nullptr && !GTK_IS_WINDOW(window)) {
    quarl::log::Error("corvane_create_view: not a window");
    return nullptr;
  }
  InitGtkmm();
  auto* view = Gtk::make_managed<RootView>(Copy(args));
  if (app != nullptr) {
    Session& session = SessionOf(app);
    if (!session.services) {
      session.services = std::make_unique<Services>();
      session.services->Start();
    }
    if (window != nullptr) {
      Services& services = *session.services;
      auto exit = [app] { g_application_quit(G_APPLICATION(app)); };
      MountStartupNotices(services.notices, *Glib::wrap(window), services.Texts(), exit);
    }
    session.Watch(GTK_WIDGET(view->gobj()));
    for (const auto& launch : session.pending) view->AddLaunch(launch);
    session.pending.clear();
  }
  // Arguments may carry share links with credentials: only their number is logged.
  quarl::log::Info("corvane started", quarl::log::F("arguments", view->Lines().size()));
  return GTK_WIDGET(view->gobj());
}

void CommandLine(GtkApplication* app, const char* const* args) {
  if (app == nullptr || !GTK_IS_APPLICATION(app)) {
    quarl::log::Error("corvane_command_line: no application");
    return;
  }
  InitGtkmm();
  std::vector<std::string> launch = Copy(args);
  quarl::log::Info("launch handed over", quarl::log::F("arguments", launch.size()));
  Session& session = SessionOf(app);
  auto* view = session.view ? dynamic_cast<RootView*>(Glib::wrap(session.view)) : nullptr;
  if (view == nullptr) {
    session.pending.push_back(std::move(launch));
    return;
  }
  view->AddLaunch(launch);
}

}  // namespace
}  // namespace corvane

CORVANE_EXPORT GtkWidget* corvane_create_view(GtkApplication* app, GtkWindow* window,
                                              const char* const* args) {
  return corvane::Firewall("corvane_create_view", static_cast<GtkWidget*>(nullptr),
                           [&] { return corvane::CreateView(app, window, args); });
}

CORVANE_EXPORT void corvane_command_line(GtkApplication* app, const char* const* args) {
  corvane::Firewall("corvane_command_line", [&] { corvane::CommandLine(app, args); });
}
