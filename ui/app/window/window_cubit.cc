#include "ui/app/window/window_cubit.h"

#include "ui/utils/log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace corvane::window {
namespace {

bool Overlaps(const ports::Rect& a, const ports::Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Distance between two rectangles (0 when they touch or overlap), squared.
double Gap(const ports::Rect& a, const ports::Rect& b) {
  const double dx = std::max({0, b.x - (a.x + a.width), a.x - (b.x + b.width)});
  const double dy = std::max({0, b.y - (a.y + a.height), a.y - (b.y + b.height)});
  return dx * dx + dy * dy;
}

int ClampAxis(int pos, int size, int start, int length) {
  const int last = start + std::max(0, length - size);
  return std::clamp(pos, start, last);
}

int Whole(double v, int fallback) {
  if (!std::isfinite(v) || v < -1e6 || v > 1e6) return fallback;
  return static_cast<int>(std::lround(v));
}

}  // namespace

ports::Rect ClampOntoMonitors(ports::Rect r, const std::vector<ports::Rect>& monitors) {
  if (monitors.empty()) return r;
  const ports::Rect* nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const ports::Rect& m : monitors) {
    if (Overlaps(r, m)) return r;
    if (double g = Gap(r, m); g < best) {
      best = g;
      nearest = &m;
    }
  }
  r.x = ClampAxis(r.x, r.width, nearest->x, nearest->width);
  r.y = ClampAxis(r.y, r.height, nearest->y, nearest->height);
  return r;
}

void WindowGeometry::Apply() {
  // A stored size that no window could have (hand-edited, a broken file) reads as the default.
  int width = Whole(prefs_.windowWidth(), 800);
  int height = Whole(prefs_.windowHeight(), 600);
  if (width < 1 || height < 1) {
    width = 800;
    height = 600;
  }
  window_.Resize(width, height);
  const std::optional<double> x = prefs_.windowX(), y = prefs_.windowY();
  if (!x || !y) {
    window_.Center();
  } else {
    ports::Rect r{Whole(*x, 0), Whole(*y, 0), width, height};
    r = ClampOntoMonitors(r, window_.Monitors());
    window_.Move(r.x, r.y);
  }
  written_ = window_.Bounds();
  utils::Logger().D("window initialized");
}

void WindowGeometry::OnConfigure() {
  timer_ = loop_.After(kGeometryWriteDelay, [this] { Write(); });
}

void WindowGeometry::Flush() {
  if (!timer_.Active()) return;
  timer_.Cancel();
  Write();
}

void WindowGeometry::Write() {
  const ports::Rect r = window_.Bounds();
  if (written_ && *written_ == r) return;
  if (!written_ || written_->x != r.x || written_->y != r.y) {
    utils::Logger().D("window move x: " + std::to_string(r.x) + ", y: " + std::to_string(r.y));
    prefs_.setWindowX(r.x);
    prefs_.setWindowY(r.y);
  }
  if (!written_ || written_->width != r.width || written_->height != r.height) {
    prefs_.setWindowWidth(r.width);
    prefs_.setWindowHeight(r.height);
  }
  written_ = r;
}

}  // namespace corvane::window
