// The C entry points of libcorvane.so (declared in corvane.h).

#include "ui/corvane/corvane.h"

#include "common/log/log.h"
#include "ui/corvane/firewall.h"
#include "ui/corvane/root_view.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>
#include <vector>

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace corvane {
namespace {

constexpr char kSessionKey[] = "corvane-session";

// What Corvane keeps on the application object: its root view, once built, and the launches handed
// over before it was. The view is held weakly: the window owns it, and GTK clears the pointer when
// the view is destroyed.
struct Session {
  GtkWidget* view = nullptr;
  std::vector<std::vector<std::string>> pending;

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
