/*
 * Counts each centring, then places the window midway on the first monitor, if any.
 */
#include "ui/testkit/fake_ports.h"

namespace corvane::testkit {

void FakeWindow::Center() {
  ++centred;
  if (monitors.empty()) return;
  const ports::Rect& m = monitors.front();
  bounds.x = m.x + (m.width - bounds.width) / 2;
  bounds.y = m.y + (m.height - bounds.height) / 2;
}

}  // namespace corvane::testkit
