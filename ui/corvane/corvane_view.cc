// The C entry points of libcorvane.so (declared in corvane.h).

#include "ui/corvane/corvane.h"

#include "common/log/log.h"
#include "ui/app/window/window_view.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/common/utils.h"
#include "ui/corvane/app_graph.h"
#include "ui/corvane/app_services.h"
#include "ui/corvane/desktop_ports_view.h"
#include "ui/corvane/firewall.h"
#include "ui/corvane/init_database.h"
#include "ui/corvane/root_view.h"
#include "ui/corvane/startup_notices_view.h"
#include "ui/data/database_steps/steps.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/data/default_data/default_data.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/glib_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/tm_linux/tm_isolate.h"
#include "ui/tm_linux/tm_linux.h"
#include "ui/tm_linux/tm_linux_process.h"
#include "ui/utils/linux_system_proxy.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"
#include "ui/utils/system.h"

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
constexpr char kPrivateServicesKey[] = "corvane-services";
// The version named in the core's log file names.
constexpr char kVersion[] = "1.0.0";
constexpr char kBuildNumber[] = "1";

// The routing-mode holder's place until the routing screens register theirs: default data
// stores the chosen mode in the preferences itself.
class PendingProxySelector final : public default_data::ProxySelectorBloc {
 public:
  void add(default_data::RoutingModeSelectionChangeEvent) override {}
};

// The services of one application's run that outlive its views: the loop they post to, the
// blocking threads, the preferences, the ports, the object graph and the database, opened (and
// recovered when damaged) as the first view is built. The loop is the first member, so the
// database's last completions still find it.
struct Services {
  runtime::GlibLoop loop;
  runtime::BlockingPool pool{1, "corvane-blocking"};
  utils::Paths paths = utils::Paths::FromPlatform();
  std::unique_ptr<pref_helper::PreferenceStore> store;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs;
  common::RootNotices notices;
  // The fatal dialog's queue over the window, which the shell mounts.
  StartupNotices startup;
  // Ends the opening's waits for a lock when the application ends first.
  std::shared_ptr<database::OpenCanceller> canceller = std::make_shared<database::OpenCanceller>();
  std::unique_ptr<common::SnowflakeId> ids;
  GtkUrlOpener urls;
  GtkClipboard clipboard;
  GtkFilePicker files;
  std::unique_ptr<window::GtkWindowPort> window_port;
  LoggedDeepLinks links;
  PendingProxySelector proxy_selector;
  // The core's side: the programs it runs, the platform that runs the core (in this process or
  // as a root child), the start's questions.
  runtime::ProcessRunner commands;
  std::unique_ptr<tm_linux::TmLinux> platform;
  DialogsRelay questions;
  std::unique_ptr<CoreValues> core;
  // The API client and the background services, made once the database is open.
  std::unique_ptr<BackgroundValues> background;
  // The hosted backend's address and key, from the environment.
  CloudValues cloud = CloudValuesFromEnvironment();
  std::unique_ptr<AppServices> graph;
  // The opened database, until the provider's first use takes it.
  std::optional<InitDatabaseOutcome> opened;
  // Tells the view built over these services; a view that went is disconnected with it.
  sigc::signal<void(std::optional<std::string>)> on_ready;
  bool ready = false;
  std::optional<std::string> recovery_notice;
  bool opening = false;
  runtime::Lifetime lifetime;  // last: a task still running ends before the rest goes

  explicit Services(Gtk::Window* window) : urls(window), files(window) {
    store = pref_helper::PreferenceStore::Open(pref_helper::PreferencesPath(paths.resourceDir()));
    prefs = std::make_unique<pref_helper::PrefHelperExtension>(*store);
    ids = std::make_unique<common::SnowflakeId>(prefs->machineId());
    platform = std::make_unique<tm_linux::TmLinux>(
        loop, tm_linux::TmLinuxOptions{tm_linux::getSoPath(), tm_linux::getExecutablePath()});
    core = std::make_unique<CoreValues>(
        CoreValues{*platform, pool, commands, questions, paths.resourceDir(),
                   utils::ProxyEnvScriptDir(paths.resourceDir()), kVersion,
                   [] {
                     quarl::Result<bool> rpm = utils::isRpm();
                     return rpm && *rpm;
                   },
                   [this] { return notices.isRunningAsAdmin; }});
    background = std::make_unique<BackgroundValues>(
        BackgroundValues{paths, DocumentsDir(), kVersion, kBuildNumber});
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // An application that ends while its database is still opening stops the opening's waits and
  // lets it end: the database thread and the blocking threads post their completions to this loop.
  ~Services() {
    canceller->Cancel();
    while (opening) g_main_context_iteration(nullptr, TRUE);
    std::shared_ptr<database::AppDatabase> db = graph ? GraphDatabase(*graph) : nullptr;
    graph.reset();
    // The services' tasks still waiting on database jobs end when those come back to this loop.
    if (db) {
      bool returned = false;
      auto wait = [](std::shared_ptr<database::AppDatabase> d, bool* done) -> runtime::Task<int> {
        co_await DatabaseJobsReturned(std::move(d));
        *done = true;
        co_return 0;
      };
      runtime::Spawn(loop, wait(std::move(db), &returned), "database jobs at exit");
      while (!returned) g_main_context_iteration(nullptr, TRUE);
    }
    // A core still running (the exit leaves a system-proxy core running) is stopped while this
    // loop lives, and its worker is joined: a worker still stopping its core and unloading the
    // library while the process ends corrupts what the process is freeing.
    if (platform && platform->state() != tm::TmStatus::disconnected) {
      bool stopped = false;
      runtime::Spawn(loop, StopCore(platform.get(), &stopped), "stop the core at exit");
      while (!stopped) g_main_context_iteration(nullptr, TRUE);
    }
    platform.reset();
    while (tm_linux::TmIsolate::LiveWorkers() > 0) g_main_context_iteration(nullptr, TRUE);
  }

  static runtime::Task<int> StopCore(tm_linux::TmLinux* platform, bool* stopped) {
    quarl::Error err = co_await platform->stop();
    if (err) quarl::log::Error("stopping the core at exit", quarl::log::F("error", err.Message()));
    *stopped = true;
    co_return 0;
  }

  void Build(Gtk::Window& window) {
    window_port = std::make_unique<window::GtkWindowPort>(window);
    graph = std::make_unique<AppServices>();
    RegisterAppServices(
        *graph, AppValues{loop, *store, *prefs, notices, *ids, urls, clipboard, files, *window_port,
                          [this] { return TakeProvider(); }, core.get(), background.get(),
                          &cloud});
    graph->Start();
    if (ready) graph->DatabaseOpened();
  }

  // The provider's first use: over the opened database, or, while it still opens, over a
  // temporary one that the opened database replaces when it is there.
  std::unique_ptr<database_provider::DatabaseProvider> TakeProvider() {
    if (opened) {
      auto provider = MakeDatabaseProvider(loop, *opened);
      opened.reset();
      return provider;
    }
    InitDatabaseOutcome none;
    return MakeDatabaseProvider(loop, none);
  }

  void Start() {
    opening = true;
    runtime::Spawn(loop, lifetime.Ref(), Open(this), "open database", [this] { opening = false; });
  }

  static runtime::Task<int> Open(Services* self) {
    const std::string support = self->paths.resourceDir();
    // The logs first: what the opening logs reaches their files when the preferences ask for it.
    utils::LogPreferences wanted{self->store->getBool("shareLog").value_or(true),
                                 self->store->getBool("enableDebugLog").value_or(false)};
    utils::InitLogger(self->loop, utils::LogDirsIn(support), wanted);
    quarl::log::SetLevel(wanted.enable_debug_log ? quarl::log::Level::kDebug
                                                 : quarl::log::Level::kWarn);
    utils::Logger().D("resourceDirectory: " + support);

    // The root check, beside the opening: a TUN start asks for the sudo password only when the
    // interface does not run as root.
    runtime::CommandRunner* runner = &self->commands;
    auto root_check = [runner] { return utils::checkLinuxRootPrivileges(*runner); };
    self->notices.isRunningAsAdmin = co_await self->pool.Run(std::move(root_check));
    utils::Logger().D(std::string("isRunningAsAdmin: ") +
                      (self->notices.isRunningAsAdmin ? "true" : "false"));

    database::OpenOptions options = database_steps::WithUpgradeSteps();
    options.canceller = self->canceller;
    InitDatabaseOutcome out = co_await InitDatabase(self->loop, self->pool, self->paths, options);
    // The application ended while the database was opening: nothing is shown any more.
    if (self->canceller->Cancelled()) co_return 0;
    const bool opened_ok = !out.startup_error.has_value();
    self->recovery_notice = std::move(out.recovery_notice);
    // A failure told while the database opened (the core's API client starts beside it) stays
    // unless the database has one of its own: either way a fatal start is shown, never lost.
    if (out.startup_error) self->notices.startupError = std::move(out.startup_error);
    if (self->graph && self->graph->IsMade<database_provider::DatabaseProvider>()) {
      auto temp = MakeDatabaseProvider(self->loop, out);
      self->graph->Get<database_provider::DatabaseProvider>().SetDatabase(temp->database());
    } else {
      self->opened = std::move(out);
    }
    self->ready = true;
    quarl::log::Info("database ready", quarl::log::F("opened", opened_ok));
    // The services that read the database or reach the network start over it (or over the
    // temporary one that replaced a file that failed to open).
    if (self->graph) self->graph->DatabaseOpened();
    self->on_ready.emit(self->recovery_notice);
    // A file that opened may still be damaged further in: checked in the background, told after
    // the start's own notices.
    if (!opened_ok || self->canceller->Cancelled()) co_return 0;
    auto check = CheckDatabaseInBackground(self->pool, self->paths.getDbPath(), self->canceller);
    std::optional<std::string> damage = co_await std::move(check);
    if (damage) self->startup.Show(*damage);
    co_return 0;
  }

  static runtime::Task<quarl::Error> InsertDefault(Services* self, l10n::Language language) {
    auto& provider = self->graph->Get<database_provider::DatabaseProvider>();
    std::shared_ptr<database::AppDatabase> db = provider.database();
    default_data::AppDatabaseDefaultData data(*db);
    const std::string country = common::getUserCountryFromLocale(l10n::PlatformLocale());
    quarl::Error err = co_await default_data::insertDefault(language, country, *self->prefs, data,
                                                            self->proxy_selector);
    co_return err;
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
  ~Session() {
    // The views hold references into the services: they go first.
    if (view != nullptr) gtk_widget_destroy(gtk_widget_get_toplevel(view));
    Watch(nullptr);
  }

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

RootView* MakeRoot(Services& s, Gtk::Window& window, const std::vector<std::string>& args) {
  s.Build(window);
  Services* sp = &s;
  auto* view = Gtk::make_managed<RootView>(
      RootViewDeps{s.loop, *s.graph, window, *s.window_port, *s.prefs, s.notices, s.startup,
                   s.links, [sp](l10n::Language l) { return Services::InsertDefault(sp, l); },
                   [w = window.gobj()] { gtk_widget_destroy(GTK_WIDGET(w)); }, &s.questions},
      args);
  s.on_ready.connect(sigc::mem_fun(*view, &RootView::DatabaseReady));
  if (s.ready) view->DatabaseReady(s.recovery_notice);
  return view;
}

GtkWidget* CreateView(GtkApplication* app, GtkWindow* window, const char* const* args) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) {
    quarl::log::Error("corvane_create_view: not a window");
    return nullptr;
  }
  InitGtkmm();
  Gtk::Window& w = *Glib::wrap(window);
  const std::vector<std::string> launch = Copy(args);
  RootView* view = nullptr;
  if (app != nullptr) {
    Session& session = SessionOf(app);
    if (session.view != nullptr) {
      quarl::log::Error("corvane_create_view: the application has a view already");
      return nullptr;
    }
    // A view built again after its window went starts over on services of its own.
    session.services.reset();
    session.services = std::make_unique<Services>(&w);
    session.services->Start();
    view = MakeRoot(*session.services, w, launch);
    session.Watch(GTK_WIDGET(view->gobj()));
    for (const auto& later : session.pending) view->AddLaunch(later);
    session.pending.clear();
  } else {
    // Without an application the services live as long as the window.
    auto* services = new Services(&w);
    g_object_set_data_full(G_OBJECT(window), kPrivateServicesKey, services,
                           [](gpointer p) { delete static_cast<Services*>(p); });
    services->Start();
    view = MakeRoot(*services, w, launch);
  }
  // Arguments may carry share links with credentials: only their number is logged.
  quarl::log::Info("corvane started", quarl::log::F("arguments", launch.size()));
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
