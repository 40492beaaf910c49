/*
 * Runs a list of members in order and turns their failures into one error. Starting stops at the
 * first failure and rolls back what came before it, while closing goes through the whole list and
 * gathers the errors. The component list applies both to a copy of its members taken under the
 * mutex, so an addition made during a pass is seen from the next pass on.
 */
#include "common/lifecycle.h"

#include "common/log/log.h"

#include <cxxabi.h>

#include <cstdlib>

namespace quarl::common {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  // The demangler allocates the name with malloc, so it is released with free once copied.
  std::free(name);
  return out;
}

Error StartAll(std::span<const Member> objs) {
  for (size_t i = 0; i < objs.size(); ++i) {
    const Member& obj = objs[i];
    if (!obj.CanStart()) continue;
    if (log::Enabled(log::Level::kInfo)) log::Info(fmt::format("starting {}", obj.TypeName()));
    if (Error err = obj.Start()) {
      // Only the first i objects: with a failure at index 2, objects 0 and 1 are closed and the
      // failed one is not.
      Error close_err = CloseAll(objs.first(i));
      return close_err ? errors::Join(err, close_err) : err;
    }
    if (log::Enabled(log::Level::kInfo)) log::Info(fmt::format("started {}", obj.TypeName()));
  }
  return {};
}

Error CloseAll(std::span<const Member> objs) {
  std::vector<Error> errs;
  for (const Member& obj : objs) {
    if (!obj.CanClose()) continue;
    if (log::Enabled(log::Level::kInfo)) log::Info(fmt::format("closing {}", obj.TypeName()));
    Error err = obj.Close();
    if (log::Enabled(log::Level::kInfo)) {
      log::Info(fmt::format("closed {}, err: {}", obj.TypeName(), err));
    }
    // Moved only after the log line above has read it.
    if (err) errs.push_back(std::move(err));
  }
  return errors::Join(std::move(errs));
}

void Components::AddComponent(Member obj) {
  std::lock_guard lock(mu_);
  members_.push_back(std::move(obj));
}

size_t Components::Size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

// The members are run outside the lock, so that a member may add components or ask the size.
std::vector<Member> Components::Snapshot() const {
  std::lock_guard lock(mu_);
  return members_;
}

Error Components::Start() {
  auto members = Snapshot();
  if (Error err = StartAll(members)) return errors::Wrap("failed to start components: {}", err);
  log::Debug("started");
  return {};
}

Error Components::Close() {
  log::Debug("closing");
  auto members = Snapshot();
  if (Error err = CloseAll(members)) return errors::Wrap("failed to close components: {}", err);
  log::Debug("closed");
  return {};
}

}  // namespace quarl::common
