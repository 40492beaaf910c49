#pragma once

// The desktop ports over GTK, and the stand-in for the deep-link port until the node and
// subscription screens bind theirs.

#include "ui/app/deep_link/deep_link.h"
#include "ui/app/ports/ports.h"

#include <gtkmm/window.h>

namespace corvane {

class GtkUrlOpener final : public ports::UrlOpener {
 public:
  explicit GtkUrlOpener(Gtk::Window* parent) : parent_(parent) {}
  void Open(const std::string& url) override;

 private:
  Gtk::Window* parent_;
};

class GtkClipboard final : public ports::Clipboard {
 public:
  void SetText(const std::string& text) override;
  void RequestText(std::function<void(std::optional<std::string>)> done) override;
  void RequestImage(std::function<void(std::optional<std::string>)> done) override;
};

class GtkFilePicker final : public ports::FilePicker {
 public:
  explicit GtkFilePicker(Gtk::Window* parent) : parent_(parent) {}
  void Pick(ports::FilePickRequest request,
            std::function<void(std::optional<std::string>)> done) override;

 private:
  Gtk::Window* parent_;
};

// Logs which kind of link arrived (never its address or content) and drops it.
class LoggedDeepLinks final : public deep_link::DeepLinkPort {
 public:
  void AddSubscription(std::string name, std::string url) override;
  void AddNodes(std::string name, std::string content, bool replace) override;
  void LoginCallback(std::string link) override;
  int Received() const { return received_; }

 private:
  int received_ = 0;
};

}  // namespace corvane
