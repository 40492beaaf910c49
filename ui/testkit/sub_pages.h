#pragma once

// What the view tests of the settings' sub-pages look at: what is on screen once the stacks'
// slides have ended, and the back arrows of the bars shown.

#include "ui/testkit/testkit.h"

#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/style.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::testkit {

// Whether `w` is on screen once the stacks' slides have ended: it and every container above it
// are visible, and each stack above it shows the child it is in.
inline bool Shown(Gtk::Widget& w) {
  Gtk::Widget* child = &w;
  for (Gtk::Widget* up = w.get_parent(); up != nullptr; child = up, up = up->get_parent()) {
    if (!child->get_visible()) return false;
    if (auto* stack = dynamic_cast<Gtk::Stack*>(up); stack && stack->get_visible_child() != child)
      return false;
  }
  return child->get_visible();
}

// The back arrows of the bars on screen under `root`, by name.
inline std::vector<std::string> ShownBackArrows(Gtk::Widget& root) {
  std::vector<std::string> names;
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* b = dynamic_cast<Gtk::Button*>(w);
    auto* image = b ? dynamic_cast<Gtk::Image*>(b->get_image()) : nullptr;
    if (image && image->get_icon_name() == "go-previous-symbolic" && Shown(*b))
      names.push_back(b->get_name());
  }
  return names;
}

inline std::vector<Gtk::Label*> ShownLabels(Gtk::Widget& root, const std::string& text) {
  std::vector<Gtk::Label*> found;
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* l = dynamic_cast<Gtk::Label*>(w);
    if (l && l->get_text() == text && Shown(*l)) found.push_back(l);
  }
  return found;
}

// Where a settings sub-page with `title` beside its `back` arrow stands at `width`: below 600
// over the window on the navigator, in the full-screen bar's type, the keys starting on it; from
// 600 on the settings page's own `stack`, shown as `stack_name`, in the pane's bar type.
inline void ExpectSubPagePlace(int width, const widgets::StackPageHost& pages, Gtk::Window& window,
                               Gtk::Label& title, Gtk::Widget& back, Gtk::Stack& stack,
                               const std::string& stack_name) {
  if (width < 600) {
    EXPECT_EQ(pages.Depth(), 1u);
    EXPECT_TRUE(title.get_style_context()->has_class(widgets::type::kTitleLarge));
    EXPECT_EQ(window.get_focus(), &back);
  } else {
    EXPECT_EQ(pages.Depth(), 0u);
    EXPECT_EQ(stack.get_visible_child_name(), stack_name);
    EXPECT_TRUE(title.get_style_context()->has_class(widgets::type::kTitleSmall));
  }
}

// With a page over the window, opened from the settings page in `stack`'s child "content": a
// narrow window keeps the page, and the route popped (what the router does: the entry page
// leaves the stack while its last reference may live on) takes it away, and `marker` with it.
inline void ExpectThePageGoesWithTheEntry(Gtk::Window& window, Gtk::Stack& stack,
                                          widgets::StackPageHost& pages,
                                          const std::string& marker,
                                          const std::function<void()>& pump) {
  ASSERT_EQ(pages.Depth(), 1u);
  testkit::ResizeAndSettle(window, 599, 600);
  pump();
  EXPECT_EQ(pages.Depth(), 1u) << "a narrow window keeps it";
  Gtk::Widget* entry = stack.get_child_by_name("content");
  ASSERT_NE(entry, nullptr);
  entry->reference();
  stack.remove(*entry);
  pump();
  EXPECT_EQ(pages.Depth(), 0u);
  EXPECT_EQ(testkit::Find(window, marker), nullptr);
  entry->unreference();
  pump();
}

}  // namespace corvane::testkit
