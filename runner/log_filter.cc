#include "runner/log_filter.h"

#include <cstring>

namespace {

void LogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (LogFilterDrops(domain, level, message)) return;
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

bool LogFilterDrops(const gchar* domain, GLogLevelFlags level, const gchar* message) {
  return g_strcmp0(domain, "Gdk") == 0 && (level & G_LOG_LEVEL_CRITICAL) != 0 &&
         message != nullptr && std::strstr(message, "gdk_device_get_source") != nullptr &&
         std::strstr(message, "assertion") != nullptr;
}

void InstallLogFilter() { g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, LogHandler, nullptr); }
