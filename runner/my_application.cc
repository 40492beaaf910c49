#include "runner/my_application.h"

#include "runner/log_filter.h"
#include "ui/corvane/corvane.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <glib-unix.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr char kApplicationId[] = "com.halvorn.kivo";
constexpr char kTitle[] = "kivo";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // The launch's arguments after the program name, NULL-terminated; owned.
  char** entrypoint_arguments;
  // The primary instance's lock on "kivo-desktop.lock", held for its life; -1 without one.
  int instance_lock;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

bool my_application_wants_header_bar(GdkScreen* screen) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wm_name, "GNOME Shell") == 0;
  }
#else
  (void)screen;
#endif
  return true;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows != nullptr) {
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  // Corvane shapes the window itself (its size, place and title bar) before it is shown.
  GtkWidget* view =
      corvane_create_view(GTK_APPLICATION(application), window, self->entrypoint_arguments);
  if (view == nullptr) {
    // Without a view the window stays empty, in the runner's own shape; Corvane has logged why.
    if (my_application_wants_header_bar(gtk_window_get_screen(window))) {
      GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
      gtk_widget_show(GTK_WIDGET(header_bar));
      gtk_header_bar_set_title(header_bar, kTitle);
      gtk_header_bar_set_show_close_button(header_bar, TRUE);
      gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
    } else {
      gtk_window_set_title(window, kTitle);
    }
    gtk_window_set_default_size(window, kWidth, kHeight);
    gtk_widget_show(GTK_WIDGET(window));
    return;
  }
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_widget_grab_focus(view);
}

// A later launch of the program reaches the primary instance as a remote command line: its
// arguments after the program name go to Corvane, and the launch ends with status 0. The primary's
// own command line arrives here too, after its activation has handed its arguments over already.
static gint on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                            gpointer) {
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  corvane_command_line(GTK_APPLICATION(application), argc > 0 ? argv + 1 : argv);
  g_strfreev(argv);
  return 0;
}

// Links the desktop asks the running instance to open (its D-Bus Open call): brought to the window
// and handed to Corvane like a later launch's arguments.
static void on_open(GApplication* application, GFile** files, gint n_files, gchar*, gpointer) {
  g_application_activate(application);
  std::vector<gchar*> uris;
  for (gint i = 0; i < n_files; ++i) uris.push_back(g_file_get_uri(files[i]));
  uris.push_back(nullptr);
  corvane_command_line(GTK_APPLICATION(application), uris.data());
  for (gchar* uri : uris) g_free(uri);
}

// The primary instance's claim on the application-support folder. With a session bus GApplication
// already keeps to one primary; without one every launch is a primary of its own, and this lock
// keeps the second from opening the same database. FALSE when another process holds it.
static gboolean my_application_take_instance_lock(MyApplication* self) {
  const std::string dir = std::string(g_get_user_data_dir()) + "/" + kApplicationId;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    g_warning("cannot make %s: %s", dir.c_str(), g_strerror(errno));
    return TRUE;  // no folder, no database to share either
  }
  const std::string path = dir + "/kivo-desktop.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    g_warning("cannot open %s: %s", path.c_str(), g_strerror(errno));
    return TRUE;
  }
  fchmod(fd, 0600);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return FALSE;
    g_warning("cannot lock %s: %s", path.c_str(), g_strerror(err));
    return TRUE;
  }
  self->instance_lock = fd;
  return TRUE;
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->entrypoint_arguments);
  self->entrypoint_arguments = g_strdupv((*arguments)[0] != nullptr ? *arguments + 1 : *arguments);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  if (!g_application_get_is_remote(application) && !my_application_take_instance_lock(self)) {
    // Printed for the one who started it, logged for the session's journal.
    printf("Kivo is already running\n");
    fflush(stdout);
    g_message("Kivo is already running");
    *exit_status = 1;
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  // GApplication goes on with its own command-line handling: on_command_line in the primary, the
  // hand-over to the primary in a later launch.
  return FALSE;
}

// A logout or `kill` ends the program the way closing its window does, and with it the core it
// started (a root core through sudo included), which the default action of the signal would leave
// running. A second signal while that exit still runs ends the process at once.
static gboolean on_end_signal(gpointer data) {
  static gboolean ending = FALSE;
  if (ending) _exit(128 + SIGTERM);
  ending = TRUE;
  GApplication* application = G_APPLICATION(data);
  GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(application)));
  if (windows == nullptr) g_application_quit(application);
  // As the window manager's close: the window's own exit runs (the core stopped, the size kept).
  for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

static void my_application_startup(GApplication* application) {
  // In place before GTK starts, which is where GDK would first complain.
  InstallLogFilter();
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signum, on_end_signal, application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  if (self->instance_lock >= 0) {
    close(self->instance_lock);
    self->instance_lock = -1;
  }
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
}

static void my_application_init(MyApplication* self) { self->instance_lock = -1; }

MyApplication* my_application_new() {
  auto* app = MY_APPLICATION(
      g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                   G_APPLICATION_HANDLES_OPEN | G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(app, "open", G_CALLBACK(on_open), nullptr);
  return app;
}
