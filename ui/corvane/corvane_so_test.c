/* Loads libcorvane.so by path, as a GTK host would, and calls its entry points on a display. */

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* (*create_view_fn)(GtkApplication*, GtkWindow*, const char* const*);
static void (*command_line_fn)(GtkApplication*, const char* const*);

static int failures = 0;

#define CHECK(cond, ...)                                                 \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                      \
      fputc('\n', stderr);                                               \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "missing export %s: %s\n", name, dlerror());
    exit(1);
  }
  return p;
}

/* The texts of the labels under `w`, in order, joined with '|'. */
static void collect(GtkWidget* w, gpointer out) {
  if (GTK_IS_LABEL(w)) {
    GString* s = out;
    if (s->len > 0) g_string_append_c(s, '|');
    g_string_append(s, gtk_label_get_text(GTK_LABEL(w)));
  } else if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(GTK_CONTAINER(w), collect, out);
  }
}

/* How many links reached the view (it never shows them). */
static int links(GtkWidget* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "corvane-launch-links"));
}

static void expect_links(const char* what, GtkWidget* view, int want) {
  CHECK(links(view) == want, "%s: want %d links, got %d", what, want, links(view));
  GString* got = g_string_new("");
  collect(view, got);
  CHECK(strstr(got->str, "kivo://") == NULL, "%s: a label shows a link: %s", what, got->str);
  g_string_free(got, TRUE);
}

static GtkWidget* build(GtkApplication* app, const char* const* args) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = create_view_fn(app, GTK_WINDOW(window), args);
  CHECK(view != NULL, "corvane_create_view returned NULL");
  if (view != NULL) gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  return view;
}

static void test_arguments(void) {
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  const char* const args[] = {"a", "b c", "", "kivo://nodes?x", NULL};
  GtkWidget* view = build(app, args);
  if (view == NULL) return;
  expect_links("launch", view, 1);

  const char* const later[] = {"kivo://add?y", NULL};
  command_line_fn(app, later);
  expect_links("after a hand-over", view, 2);
  const char* const none[] = {NULL};
  command_line_fn(app, none);
  command_line_fn(app, NULL);
  expect_links("empty hand-overs", view, 2);

  /* Once the view is gone, later launches wait for the next one and nothing dangles. */
  gtk_widget_destroy(gtk_widget_get_toplevel(view));
  const char* const orphan[] = {"kivo://nodes?kept", NULL};
  command_line_fn(app, orphan);
  GtkWidget* again = build(app, NULL);
  if (again != NULL) expect_links("a hand-over without a view", again, 1);
  gtk_widget_destroy(gtk_widget_get_toplevel(again));
  g_object_unref(app);
}

static void test_before_view(void) {
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  const char* const early[] = {"kivo://nodes?early", NULL};
  command_line_fn(app, early);
  const char* const args[] = {"first", NULL};
  GtkWidget* view = build(app, args);
  if (view != NULL) expect_links("hand-over before the view", view, 1);
  gtk_widget_destroy(gtk_widget_get_toplevel(view));
  g_object_unref(app);
}

/* Runs the main context until `path` exists (want 1) or is gone (want 0), for at most 20 s: the
 * database opens and closes on its own thread. */
static int wait_for_file(const char* path, int want) {
  for (int i = 0; i < 2000; ++i) {
    while (g_main_context_iteration(NULL, FALSE)) {
    }
    if (g_file_test(path, G_FILE_TEST_EXISTS) == (want != 0)) return 1;
    g_usleep(10000);
  }
  return 0;
}

/* The first view of an application opens the UI database in the application's data folder, in
 * write-ahead-log mode, and the application's end closes it. */
static void test_database(void) {
  const char* data = g_getenv("XDG_DATA_HOME");
  gchar* db = g_build_filename(data, "com.halvorn.kivo", "quarl_database.sqlite", NULL);
  gchar* wal = g_strconcat(db, "-wal", NULL);
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  GtkWidget* view = build(app, NULL);
  CHECK(wait_for_file(db, 1), "no database at %s", db);
  CHECK(wait_for_file(wal, 1), "no write-ahead log at %s", wal);
  if (view != NULL) gtk_widget_destroy(gtk_widget_get_toplevel(view));
  g_object_unref(app);
  CHECK(wait_for_file(wal, 0), "the database stayed open after the application went");
  CHECK(g_file_test(db, G_FILE_TEST_EXISTS), "the database file went with the application");
  g_free(wal);
  g_free(db);
}

static void test_bad_input(void) {
  /* Not UTF-8 (Latin-1 "é"): taken without harm (and never shown). */
  const char* const latin1[] = {"caf\xe9", NULL};
  GtkWidget* view = build(NULL, latin1);
  if (view != NULL) expect_links("invalid UTF-8", view, 0);
  gtk_widget_destroy(gtk_widget_get_toplevel(view));

  /* No arguments at all: an empty list. */
  view = build(NULL, NULL);
  if (view != NULL) expect_links("no arguments", view, 0);
  gtk_widget_destroy(gtk_widget_get_toplevel(view));

  /* Wrong objects are refused with NULL and a log line, not a crash. */
  GtkWidget* label = gtk_label_new("not a window");
  g_object_ref_sink(label);
  CHECK(create_view_fn(NULL, (GtkWindow*)label, NULL) == NULL, "a label taken for a window");
  command_line_fn(NULL, NULL);
  command_line_fn((GtkApplication*)label, NULL);
  g_object_unref(label);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/libcorvane.so\n", argv[0]);
    return 2;
  }
  /* The program's folders are this test's own when the caller did not give it some. */
  if (g_getenv("XDG_DATA_HOME") == NULL) {
    gchar* home = g_dir_make_tmp("corvane_so_XXXXXX", NULL);
    if (home == NULL) return 1;
    gchar* sub = g_build_filename(home, "data", NULL);
    g_setenv("XDG_DATA_HOME", sub, TRUE);
    g_free(sub);
    sub = g_build_filename(home, "cache", NULL);
    g_setenv("XDG_CACHE_HOME", sub, TRUE);
    g_free(sub);
    g_free(home);
  }
  if (!gtk_init_check(NULL, NULL)) {
    printf("skipped: no display\n");
    return 77;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&create_view_fn = must_sym(lib, "corvane_create_view");
  *(void**)&command_line_fn = must_sym(lib, "corvane_command_line");

  test_arguments();
  test_before_view();
  test_bad_input();
  test_database();
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("all entry points behave\n");
  return 0;
}
