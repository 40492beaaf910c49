#ifndef KIVO_UI_CORVANE_CORVANE_H_
#define KIVO_UI_CORVANE_CORVANE_H_

/* The C entry points of libcorvane.so, the only symbols it exports. The runner (kivo-desktop)
 * calls them on the GTK main thread, with GTK initialised by its application.
 *
 * Nothing thrown inside Corvane crosses these functions: a failure is logged and the call returns
 * what it documents for failure. Plain C, and free of GTK's headers, so that a C host can use it.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

/* Builds Corvane for the application's main window and returns its root widget, which the caller
 * adds to `window` (the widget is floating: the container takes it). `args` is the launch's
 * arguments after the program name, NULL-terminated (NULL: none); they are copied. Launches handed
 * over by `corvane_command_line` before this call are shown after these. Returns NULL when Corvane
 * could not be built (the cause is in the log). */
GtkWidget* corvane_create_view(GtkApplication* app, GtkWindow* window, const char* const* args);

/* Hands Corvane the arguments of a later launch (a second start of the program, or links the
 * desktop asks the running instance to open), NULL-terminated, copied. They reach the view built
 * for `app`, or wait for it when it is not built yet. */
void corvane_command_line(GtkApplication* app, const char* const* args);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_UI_CORVANE_CORVANE_H_ */
