#pragma once

// Fakes of the desktop ports (ui/app/ports/ports.h) and of the deep-link port: each records what
// it was asked and answers what the test set. Loop thread only.

#include "ui/app/deep_link/deep_link.h"
#include "ui/app/ports/ports.h"

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::testkit {

class FakeUrlOpener final : public ports::UrlOpener {
 public:
  void Open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

class FakeClipboard final : public ports::Clipboard {
 public:
  void SetText(const std::string& t) override { text = t; }
  void RequestText(std::function<void(std::optional<std::string>)> done) override { done(text); }
  void RequestImage(std::function<void(std::optional<std::string>)> done) override { done(image); }
  std::optional<std::string> text;
  std::optional<std::string> image;  // encoded
};

// Answers each pick with `answer` (none: the user cancelled).
class FakeFilePicker final : public ports::FilePicker {
 public:
  void Pick(ports::FilePickRequest request,
            std::function<void(std::optional<std::string>)> done) override {
    requests.push_back(std::move(request));
    done(answer);
  }
  std::optional<std::string> answer;
  std::vector<ports::FilePickRequest> requests;
};

// A window that moves and resizes at once; `centred` counts centring.
class FakeWindow final : public ports::WindowPort {
 public:
  void Minimize() override { ++minimized; }
  bool IsMaximized() const override { return maximized; }
  void SetMaximized(bool m) override { maximized = m; }
  void Present() override { ++presented; }
  ports::Rect Bounds() const override { return bounds; }
  void Resize(int w, int h) override {
    bounds.width = w;
    bounds.height = h;
  }
  void Move(int x, int y) override {
    bounds.x = x;
    bounds.y = y;
  }
  void Center() override;
  std::vector<ports::Rect> Monitors() const override { return monitors; }

  ports::Rect bounds{0, 0, 200, 200};
  std::vector<ports::Rect> monitors{{0, 0, 1920, 1080}};
  bool maximized = false;
  int minimized = 0;
  int presented = 0;
  int centred = 0;
};

class FakeDeepLinks final : public deep_link::DeepLinkPort {
 public:
  void AddSubscription(std::string name, std::string url) override {
    subscriptions.emplace_back(std::move(name), std::move(url));
  }
  void AddNodes(std::string name, std::string content, bool replace) override {
    nodes.emplace_back(std::move(name), std::move(content), replace);
  }
  void LoginCallback(std::string link) override { logins.push_back(std::move(link)); }

  std::vector<std::pair<std::string, std::string>> subscriptions;
  std::vector<std::tuple<std::string, std::string, bool>> nodes;
  std::vector<std::string> logins;
};

// All of them, for a test graph.
struct FakePorts {
  FakeUrlOpener urls;
  FakeClipboard clipboard;
  FakeFilePicker files;
  FakeWindow window;
  FakeDeepLinks links;
};

}  // namespace corvane::testkit
