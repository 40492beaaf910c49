#pragma once

// kivo-desktop's application: one primary instance per desktop session for the application id,
// the main window, and Corvane in it. Later launches hand their arguments to the running instance.

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// A new application with the id "com.halvorn.kivo" and the flags for open requests and command
// lines (4 | 8), unique: the first process for the id becomes the primary instance.
MyApplication* my_application_new();

// Whether a window on `screen` gets a client-side header bar (titled "kivo", with a close button)
// rather than the window manager's title bar: everywhere except on an X11 screen whose window
// manager is not GNOME Shell.
bool my_application_wants_header_bar(GdkScreen* screen);
