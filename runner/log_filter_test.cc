#include "runner/log_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  const char* domain;
  GLogLevelFlags level;
  const char* text;
  bool printed;
};

// What GLib prints for each message once the runner's filter is installed, as it is in the
// program: only the one known GDK critical goes.
TEST(LogFilterTest, DropsOnlyTheKnownGdkCritical) {
  const Case cases[] = {
      {"gdk_critical_with_both_texts", "Gdk", G_LOG_LEVEL_CRITICAL,
       "gdk_device_get_source: assertion 'GDK_IS_DEVICE (device)' failed", false},
      {"gdk_critical_without_assertion", "Gdk", G_LOG_LEVEL_CRITICAL,
       "gdk_device_get_source: device went away", true},
      {"gdk_critical_other_assertion", "Gdk", G_LOG_LEVEL_CRITICAL,
       "gdk_window_get_width: assertion 'GDK_IS_WINDOW (window)' failed", true},
      {"gdk_warning_with_both_texts", "Gdk", G_LOG_LEVEL_WARNING,
       "gdk_device_get_source: assertion 'GDK_IS_DEVICE (device)' failed", true},
      {"gdk_message_with_both_texts", "Gdk", G_LOG_LEVEL_MESSAGE,
       "gdk_device_get_source: assertion 'GDK_IS_DEVICE (device)' failed", true},
      {"gtk_critical_with_both_texts", "Gtk", G_LOG_LEVEL_CRITICAL,
       "gdk_device_get_source: assertion 'GDK_IS_DEVICE (device)' failed", true},
      {"no_domain_critical_with_both_texts", nullptr, G_LOG_LEVEL_CRITICAL,
       "gdk_device_get_source: assertion 'GDK_IS_DEVICE (device)' failed", true},
  };
  InstallLogFilter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    g_log(c.domain, c.level, "%s", c.text);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(c.text) != std::string::npos, c.printed) << out;
    EXPECT_EQ(LogFilterDrops(c.domain, c.level, c.text), !c.printed);
  }
}

}  // namespace
