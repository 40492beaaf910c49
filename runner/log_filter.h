#pragma once

// GDK reports a harmless failed assertion in gdk_device_get_source as a critical message on some
// input set-ups, once per event; the runner keeps those lines out of the user's terminal and log.

#include <glib.h>

// Whether the runner's filter drops a message: domain "Gdk", the critical level, and a text that
// contains both "gdk_device_get_source" and "assertion".
bool LogFilterDrops(const gchar* domain, GLogLevelFlags level, const gchar* message);

// Installs the filter for the "Gdk" domain's critical messages; everything else keeps GLib's
// handling. Call before GTK starts.
void InstallLogFilter();
