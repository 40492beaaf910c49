#pragma once

// Window width classes by which screens choose between compact and wide arrangements. Widths are
// in logical pixels.

#include <optional>

namespace corvane::common {

struct LayoutUtils {
  static bool isCompact(double width) { return width < 600; }
  static bool isMedium(double width) { return width >= 600 && width < 840; }
  static bool isExpanded(double width) { return width >= 840 && width < 1200; }
  static bool isLarge(double width) { return width >= 1200 && width < 1600; }
  static bool isSuperLarge(double width) { return width >= 1600; }
};

// The last measured window width; the application root stores each measurement.
class MyLayout {
 public:
  // The height is accepted and not kept: no screen asks for it.
  void setFields(double width, double /*height*/) { width_ = width; }
  std::optional<double> width() const { return width_; }
  // Editors and dialogs open as full pages while the window is narrow or not measured yet.
  bool fullScreen() const { return !width_ || *width_ < 600; }

 private:
  std::optional<double> width_;
};

// The tests a screen makes on its current width.
inline bool fullScreenLayout(double screen_width) { return screen_width < 600; }
inline bool isCompact(double screen_width) { return LayoutUtils::isCompact(screen_width); }

}  // namespace corvane::common
