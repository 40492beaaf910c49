#pragma once

// What state holders need of the desktop, as interfaces: the application's views implement them
// over GTK, tests bind the fakes of ui/testkit/fake_ports.h. A holder reaches the desktop only
// through one of these (notices through common::RootNotices, settings through
// pref_helper::PreferenceStore, time through runtime::Loop::Now). Loop thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ports {

// Opens an address (https:, mailto:) in the user's browser or mail program. A failure to open is
// the desktop's to show; nothing comes back.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void Open(const std::string& url) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void SetText(const std::string& text) = 0;
  // `done` runs once, later, with the clipboard's text, or none when it holds no text.
  virtual void RequestText(std::function<void(std::optional<std::string>)> done) = 0;
  // `done` runs once, later, with the clipboard's picture encoded (PNG), or none when it holds
  // none.
  virtual void RequestImage(std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
};

struct FilePickRequest {
  std::string title;
  bool save = false;                  // choose where to save instead of a file to open
  bool folder = false;                // choose a folder instead of a file
  bool in_documents = false;          // open in the user's documents folder
  std::string suggested_name;         // save only
  std::vector<std::string> patterns;  // "*.json"; empty: every file
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // `done` runs once, later, with the chosen path, or none when the user cancelled.
  virtual void Pick(FilePickRequest request,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

// Window bounds in logical pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// The main window, as the shell and its geometry keeper use it.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void Minimize() = 0;
  virtual bool IsMaximized() const = 0;
  virtual void SetMaximized(bool maximized) = 0;
  // Restores a minimised window and raises it.
  virtual void Present() = 0;
  // Current position and size.
  virtual Rect Bounds() const = 0;
  virtual void Resize(int width, int height) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Center() = 0;
  // The monitors' work areas; empty when the window system cannot say (Wayland, where a client
  // does not place its window either).
  virtual std::vector<Rect> Monitors() const = 0;
};

}  // namespace corvane::ports
