#pragma once

// The main window's size and place across runs: applied before the window is shown, written
// 500 ms after the last move or resize (a drag sends hundreds of events) and once more at exit. A
// stored position off every monitor is moved onto the nearest one; where the window system does
// not tell a client its monitors (Wayland), the position is left to it.

#include "ui/app/ports/ports.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/loop.h"

#include <chrono>
#include <optional>
#include <vector>

namespace corvane::window {

inline constexpr runtime::Duration kGeometryWriteDelay = std::chrono::milliseconds(500);

// `r` unchanged when it overlaps a monitor (or none is known); else moved into the nearest one,
// its top-left corner kept inside when the window is larger than the monitor.
ports::Rect ClampOntoMonitors(ports::Rect r, const std::vector<ports::Rect>& monitors);

class WindowGeometry {
 public:
  WindowGeometry(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                 ports::WindowPort& window)
      : loop_(loop), prefs_(prefs), window_(window) {}

  // The stored size (800 by 600 when none is), then the stored position, or the centre when
  // either coordinate is missing.
  void Apply();
  // Every move or resize event of the window.
  void OnConfigure();
  // At exit: what is pending is written now.
  void Flush();
  bool Pending() const { return timer_.Active(); }

 private:
  void Write();

  runtime::Loop& loop_;
  pref_helper::PrefHelperExtension& prefs_;
  ports::WindowPort& window_;
  runtime::Timer timer_;
  std::optional<ports::Rect> written_;
};

}  // namespace corvane::window
