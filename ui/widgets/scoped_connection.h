#pragma once

// A signal connection that ends with its owner: a view keeps one per connection it makes to a
// holder or service that may outlive it, as a member, so no slot runs on a destroyed view.

#include <sigc++/connection.h>

#include <utility>

namespace corvane::widgets {

class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(sigc::connection c) : c_(std::move(c)) {}  // NOLINT: made from a connect()
  ScopedConnection(ScopedConnection&& o) noexcept : c_(std::exchange(o.c_, {})) {}
  ScopedConnection& operator=(ScopedConnection&& o) noexcept {
    if (this != &o) {
      c_.disconnect();
      c_ = std::exchange(o.c_, {});
    }
    return *this;
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() { c_.disconnect(); }

  void Disconnect() { c_.disconnect(); }
  bool Connected() const { return c_.connected(); }

 private:
  sigc::connection c_;
};

}  // namespace corvane::widgets
