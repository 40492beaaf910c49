#pragma once

// The main window as the shell's port: bounds, maximise, minimise, and the monitors' work areas
// on X11 (a Wayland client neither learns nor sets its position).

#include "ui/app/ports/ports.h"

#include <gtkmm/window.h>

namespace corvane::window {

class GtkWindowPort final : public ports::WindowPort {
 public:
  explicit GtkWindowPort(Gtk::Window& window) : window_(window) {}

  void Minimize() override { window_.iconify(); }
  bool IsMaximized() const override { return window_.is_maximized(); }
  void SetMaximized(bool maximized) override {
    if (maximized) {
      window_.maximize();
    } else {
      window_.unmaximize();
    }
  }
  void Present() override {
    window_.deiconify();
    window_.present();
  }
  ports::Rect Bounds() const override;
  void Resize(int width, int height) override;
  void Move(int x, int y) override { window_.move(x, y); }
  void Center() override { window_.set_position(Gtk::WIN_POS_CENTER); }
  std::vector<ports::Rect> Monitors() const override;

 private:
  Gtk::Window& window_;
};

}  // namespace corvane::window
