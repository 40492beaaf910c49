#pragma once

// Streams of values on the loop thread. A `Subject<T>` hands each value to the listeners connected
// at that moment; a `BehaviorSubject<T>` also keeps the last value and hands it to each new
// listener as it connects. Closing ends the stream: listeners hear `done` once, and values added
// afterwards are dropped.

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <concepts>
#include <optional>
#include <utility>

namespace corvane::runtime {

template <class T>
class Subject {
 public:
  Subject() = default;
  virtual ~Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  virtual sigc::connection Listen(sigc::slot<void(const T&)> on_value) {
    return values_.connect(std::move(on_value));
  }
  sigc::connection OnDone(sigc::slot<void()> on_done) { return done_.connect(std::move(on_done)); }

  virtual void Add(T value) {
    if (closed_) return;
    values_.emit(value);
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    done_.emit();
  }
  bool IsClosed() const { return closed_; }

 protected:
  sigc::signal<void(const T&)> values_;

 private:
  sigc::signal<void()> done_;
  bool closed_ = false;
};

struct BehaviorOptions {
  // Drop a value equal to the last one (needs operator== on T).
  bool distinct = false;
};

template <class T>
class BehaviorSubject : public Subject<T> {
 public:
  explicit BehaviorSubject(BehaviorOptions options = {}) : options_(options) {}
  explicit BehaviorSubject(T seed, BehaviorOptions options = {})
      : last_(std::move(seed)), options_(options) {}

  // Hands the last value, if any, to `on_value` at once, then every later one.
  sigc::connection Listen(sigc::slot<void(const T&)> on_value) override {
    if (last_) on_value(*last_);
    return Subject<T>::Listen(std::move(on_value));
  }
  void Add(T value) override {
    if (this->IsClosed()) return;
    if constexpr (std::equality_comparable<T>) {
      if (options_.distinct && last_ && *last_ == value) return;
    }
    last_ = std::move(value);
    this->values_.emit(*last_);
  }
  const std::optional<T>& Value() const { return last_; }

 private:
  std::optional<T> last_;
  BehaviorOptions options_;
};

}  // namespace corvane::runtime
