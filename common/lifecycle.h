#pragma once

// Start and close of the core's components.
//
// A component is any object; what it can do is found out when it joins a list: it can start when
// it derives from `Startable` or has a member `Error Start()`, and close when it derives from
// `Closable` or has a member `Error Close()`. Objects that can do neither may join a list too
// (they are kept alive by it and skipped). Log lines name an object by its demangled dynamic type
// ("quarl::dispatcher::Dispatcher"), or by `TypeName()` when it has such a member.

#include "common/errors/errors.h"

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

namespace quarl::common {

class Startable {
 public:
  virtual ~Startable() = default;
  virtual Error Start() = 0;
};

class Closable {
 public:
  virtual ~Closable() = default;
  virtual Error Close() = 0;
};

class Runnable : public virtual Startable, public virtual Closable {};

// Starts (closes) an object that can; one that cannot is ready as it is. Wrappers hand their
// lifecycle on through these, whatever the wrapped object turns out to be.
template <class T>
Error StartIfAble(T* obj) {
  if (auto* s = dynamic_cast<Startable*>(obj)) return s->Start();
  return {};
}
template <class T>
Error CloseIfAble(T* obj) {
  if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
  return {};
}

// The demangled name of a type, e.g. "quarl::common::Components".
std::string DemangledName(const std::type_info& type);

namespace detail {
template <class T>
concept HasStart = requires(T& t) {
  { t.Start() } -> std::convertible_to<Error>;
};
template <class T>
concept HasClose = requires(T& t) {
  { t.Close() } -> std::convertible_to<Error>;
};
template <class T>
concept HasTypeName = requires(const T& t) {
  { t.TypeName() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// One entry of a start or close list.
class Member {
 public:
  // Shares ownership of the object.
  template <class T>
  Member(std::shared_ptr<T> obj)  // NOLINT(google-explicit-constructor)
      : Member(obj.get(), std::shared_ptr<const void>(obj)) {}
  // Does not own the object; it must outlive the list.
  template <class T>
  Member(T* obj)  // NOLINT(google-explicit-constructor)
      : Member(obj, nullptr) {}

  // Demangled when asked for (by a log line that is on), not at every start.
  std::string TypeName() const { return type_ != nullptr ? DemangledName(*type_) : type_name_; }
  bool CanStart() const noexcept { return static_cast<bool>(start_); }
  bool CanClose() const noexcept { return static_cast<bool>(close_); }
  // None when the object has no start (or close) operation.
  Error Start() const { return start_ ? start_() : Error(); }
  Error Close() const { return close_ ? close_() : Error(); }

 private:
  template <class T>
  Member(T* obj, std::shared_ptr<const void> keep) : keep_(std::move(keep)) {
    if (obj == nullptr) {
      type_name_ = "<nil>";
      return;
    }
    if constexpr (detail::HasTypeName<T>) {
      type_name_ = obj->TypeName();
    } else if constexpr (std::is_polymorphic_v<T>) {
      type_ = &typeid(*obj);
    } else {
      type_ = &typeid(T);
    }
    if constexpr (detail::HasStart<T>) {
      start_ = [obj] { return Error(obj->Start()); };
    } else if constexpr (std::is_polymorphic_v<T> && !std::is_const_v<T>) {
      if (auto* s = dynamic_cast<Startable*>(obj)) start_ = [s] { return s->Start(); };
    }
    if constexpr (detail::HasClose<T>) {
      close_ = [obj] { return Error(obj->Close()); };
    } else if constexpr (std::is_polymorphic_v<T> && !std::is_const_v<T>) {
      if (auto* c = dynamic_cast<Closable*>(obj)) close_ = [c] { return c->Close(); };
    }
  }

  std::shared_ptr<const void> keep_;
  const std::type_info* type_ = nullptr;
  std::string type_name_;
  std::function<Error()> start_;
  std::function<Error()> close_;
};

// In order: logs INFO "starting %T", starts each object that can start and logs INFO
// "started %T". On the first failure closes the objects before it (CloseAll, forward order) and
// returns the start error joined with the close error.
Error StartAll(std::span<const Member> objs);
inline Error StartAll(std::initializer_list<Member> objs) {
  return StartAll(std::span<const Member>(objs.begin(), objs.size()));
}

// In order: for each object that can close, logs INFO "closing %T", closes it and logs INFO
// "closed %T, err: %v". Returns every close error joined (none when all succeeded).
Error CloseAll(std::span<const Member> objs);
inline Error CloseAll(std::initializer_list<Member> objs) {
  return CloseAll(std::span<const Member>(objs.begin(), objs.size()));
}

// Closes the object when it can close; otherwise does nothing.
inline Error Close(const Member& obj) { return obj.Close(); }

// An ordered list of components, itself a component: it starts and closes its members in the
// order they were added.
class Components : public Runnable {
 public:
  void AddComponent(Member obj);
  // StartAll over the members; a failure is "failed to start components: %w".
  Error Start() override;
  // CloseAll over the members; a failure is "failed to close components: %w".
  Error Close() override;
  size_t Size() const;

 private:
  std::vector<Member> Snapshot() const;

  mutable std::mutex mu_;
  std::vector<Member> members_;
};

}  // namespace quarl::common
